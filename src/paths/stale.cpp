// Clearing the temporary names that an operation stopped by a kill left behind.
#include "paths/tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/sys.h"

namespace paths {

int RemoveStaleTemps(const Dir& dir, base::Time since) {
  auto names = dir.Names();
  if (!names) return 0;
  int removed = 0;
  for (const auto& n : *names) {
    // Judged by the last change of the entry itself (ctime), which no copy sets back, unlike
    // the modification time a copy gives its folder from the source.
    struct stat st;
    if (!IsTempName(n) || sys::fstatat(dir.FdNum(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const struct timespec changed = platform::changedSpec(st);
    if (base::ClampedTime(changed.tv_sec, changed.tv_nsec) >= since) continue;
    if (RemoveTree(dir, n)) ++removed;
  }
  return removed;
}

}  // namespace paths
