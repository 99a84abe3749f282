#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/pipe.h"

namespace base {

int CloseOnExecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int code = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = code;
      return -1;
    }
  }
  return 0;
}

}  // namespace base
