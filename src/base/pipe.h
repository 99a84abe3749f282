// A pipe that no started program inherits. Linux makes it in one call (pipe2); macOS has no
// pipe2, so there the flags are set right after. One file per platform (pipe_linux.cpp,
// pipe_darwin.cpp).
#pragma once

namespace base {

// Fills fds with the read and write ends of a new pipe, both close-on-exec. Returns 0, or -1
// with errno set and nothing left open. On macOS a program started by another thread in the
// instant between the two steps may inherit the ends; the helper's starter closes every
// inherited descriptor in the child, so nothing relies on the flag alone.
int CloseOnExecPipe(int fds[2]);

}  // namespace base
