#include "files/sweep.h"

#include <sys/stat.h>

#include "paths/tree.h"

namespace server {

void StaleSweep::Once(const paths::Dir& folder) {
  // A plain examination: its failure only skips the sweep, never the write.
  struct stat st;
  if (::fstat(folder.FdNum(), &st) != 0) return;
  {
    std::lock_guard lock(mu_);
    if (swept_.size() >= kSweptFoldersKept) swept_.clear();
    if (!swept_.emplace(st.st_dev, st.st_ino).second) return;
  }
  (void)paths::RemoveStaleTemps(folder, started_);
}

}  // namespace server
