// The wrappers of the calls that exist on macOS only; the rest are in sys.cpp.
#include "paths/sys.h"

#include <fcntl.h>
#include <stdio.h>

namespace paths::sys {

using faults::Fails;

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return Fails("renameatx_np", fromDir, toDir) ? -1 : ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
}
int renameExchange(int fromDir, const char* from, int toDir, const char* to) {
  return Fails("renameatx_np", fromDir, toDir) ? -1 : ::renameatx_np(fromDir, from, toDir, to, RENAME_SWAP);
}

}  // namespace paths::sys
