// What an operation killed part-way (a crash, kill -9) left beside its destination: temporary
// names from before this helper started. The start of serving clears the top of each shared
// folder; StaleSweep clears any other folder the first time this helper writes into it.
#pragma once
#include <sys/types.h>

#include <mutex>
#include <set>
#include <utility>

#include "base/timefmt.h"
#include "paths/pinned.h"

namespace server {

// Folders remembered as swept; past this many the memory starts over (sweeping a folder
// twice costs one listing and removes nothing new).
inline constexpr std::size_t kSweptFoldersKept = 65'536;

class StaleSweep {
 public:
  // started: the helper's start; temporary names changed since then belong to operations of
  // this helper and are never touched.
  explicit StaleSweep(base::Time started) : started_(started) {}
  // Removes folder's stale temporary names unless this folder (by device and inode) was swept
  // already. Failures are skipped: a sweep never fails the write that asked for it.
  void Once(const paths::Dir& folder);
  // Moves the start (before any write): tests use it to make what they planted stale.
  void SetStarted(base::Time started) { started_ = started; }

 private:
  base::Time started_;
  std::mutex mu_;  // guards swept_
  std::set<std::pair<dev_t, ino_t>> swept_;
};

}  // namespace server
