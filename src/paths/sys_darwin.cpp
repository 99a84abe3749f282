// The wrappers of the calls that exist on macOS only; the rest are in sys.cpp.
#include "paths/sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace paths::sys {

using faults::Fails;

int syncVolume(int fd) {
  return Fails("fsync_volume_np") ? -1 : ::fsync_volume_np(fd, SYNC_VOLUME_FULLSYNC | SYNC_VOLUME_WAIT);
}
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return Fails("renameatx_np", fromDir, toDir) ? -1 : ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
}
int renameExchange(int fromDir, const char* from, int toDir, const char* to) {
  return Fails("renameatx_np", fromDir, toDir) ? -1 : ::renameatx_np(fromDir, from, toDir, to, RENAME_SWAP);
}

}  // namespace paths::sys
