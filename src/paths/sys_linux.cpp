// The wrappers of the calls that exist on Linux only; the rest are in sys.cpp.
#include "paths/sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace paths::sys {

using faults::Fails;

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return Fails("renameat2", fromDir, toDir) ? -1 : ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
}
int renameExchange(int fromDir, const char* from, int toDir, const char* to) {
  return Fails("renameat2", fromDir, toDir) ? -1 : ::renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE);
}
int syncVolume(int fd) { return Fails("syncfs") ? -1 : ::syncfs(fd); }
ssize_t copy_file_range(int src, int dst, std::size_t size) {
  return Fails("copy_file_range") ? -1 : ::copy_file_range(src, nullptr, dst, nullptr, size, 0);
}
ssize_t splice(int pipeRead, int fd, std::size_t size) {
  return Fails("splice") ? -1 : ::splice(pipeRead, nullptr, fd, nullptr, size, SPLICE_F_MOVE);
}

}  // namespace paths::sys
