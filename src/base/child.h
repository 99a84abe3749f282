// Starting one of the helper's own programs (the picture decoder, the fetch program) with a
// socket to it and nothing else of the helper's: no other descriptor, no environment, the
// signal state a fresh program expects.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// A connected pair of stream sockets, both closed on exec, so no other program the helper
// starts inherits one; on macOS the first end also raises no SIGPIPE.
Status SocketPair(int fds[2]);

// Starts program with sock at descriptor `at`, no arguments and an empty environment.
Result<pid_t> StartWithSocket(const std::string& program, int sock, int at);

// Ends the process and waits for it.
void KillAndReap(pid_t pid);

}  // namespace base
