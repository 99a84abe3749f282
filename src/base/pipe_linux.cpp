#include <fcntl.h>
#include <unistd.h>

#include "base/pipe.h"

namespace base {

int CloseOnExecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

}  // namespace base
