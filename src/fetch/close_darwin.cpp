/*
 * Tries each descriptor number below the process's open-file limit, sparing one.
 */
#include <unistd.h>

#include "fetch/close.h"

namespace fetch {

void CloseAllBut(int keep) {
  for (int fd = 0, top = int(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace fetch
