// macOS: the descriptors are closed one by one; there is no system-call filter, so the limits
// are the sandbox.
#include <unistd.h>

#include "thumbnailer/sandbox.h"

namespace sandbox {

void CloseAllBut(int keep) {
  for (int fd = 0, top = int(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

bool Confine() { return true; }

}  // namespace sandbox
