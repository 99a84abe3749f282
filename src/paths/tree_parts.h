// What the tree's own files share (walk.cpp, remove.cpp, copy.cpp, move.cpp, merge.cpp,
// swap.cpp, stale.cpp): the chain of folders a walk holds, the walker on a bare descriptor, the
// removal that operations end with, and their errors. Only src/paths includes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "paths/fdops.h"
#include "paths/sys.h"
#include "paths/tree.h"

namespace paths {

inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens dirfd/name as a folder only when the entry itself is one (never through a link).
inline Fd OpenFolderNoFollow(int dirfd, const char* name) {
  return Fd(sys::openat(dirfd, name, kFolderFlags | O_NOFOLLOW));
}

// The chain of folders from a walk's start down to where it is. Levels above kHeldLevels stay
// open; a deeper level is open only while it is the deepest, and is reopened when the walk
// climbs back into it: through ".." of the level below when that leads to the very folder
// (device and inode) it left, else by its names from the deepest open level, each opened
// without following a link.
class DirChain {
 public:
  // Makes fd, a folder, the first level.
  void Start(Fd fd) { Push("", std::move(fd)); }
  // The deepest level's descriptor (-1 once it could not be found again).
  int Top() const { return levels_.back().fd.Get(); }

  // known: fd's stat, when the caller has taken it.
  void Push(std::string name, Fd fd, const struct stat* known = nullptr) {
    Level l{std::move(name), std::move(fd), 0, 0};
    struct stat st;
    if (known || ::fstat(l.fd.Get(), &st) == 0) {
      l.dev = (known ? known : &st)->st_dev;
      l.ino = (known ? known : &st)->st_ino;
    }
    if (levels_.size() > kHeldLevels) levels_.back().fd = Fd();
    levels_.push_back(std::move(l));
  }

  // Leaves the deepest level. False when the level above could not be found again.
  bool Pop() {
    Fd child = std::move(levels_.back().fd);
    levels_.pop_back();
    Level& top = levels_.back();
    if (top.fd.Valid()) return true;
    if (child.Valid()) {
      Fd up(sys::openat(child.Get(), "..", kFolderFlags));
      if (up.Valid() && sameFolder(up.Get(), top.dev, top.ino)) {
        top.fd = std::move(up);
        return true;
      }
    }
    child = Fd();
    // Moved meanwhile: find it again by name, below the deepest level still open.
    std::size_t held = levels_.size() - 1;
    while (held > 0 && !levels_[held].fd.Valid()) --held;
    if (!levels_[held].fd.Valid()) return false;
    Fd cur;
    int at = levels_[held].fd.Get();
    for (std::size_t i = held + 1; i < levels_.size(); ++i) {
      cur = OpenFolderNoFollow(at, levels_[i].name.c_str());
      if (!cur.Valid()) return false;
      at = cur.Get();
    }
    if (!sameFolder(cur.Get(), top.dev, top.ino)) return false;
    top.fd = std::move(cur);
    return true;
  }

 private:
  static bool sameFolder(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }

  struct Level {
    std::string name;
    Fd fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> levels_;
};

// Walks the tree below the open folder startFd (walk.cpp).
WalkResult WalkFd(int startFd, const WalkOptions& opt, const WalkItemFn& enter, const WalkItemFn& leave = {});

inline base::Error StoppedError(std::string_view what, std::string_view name) {
  return base::Error::Make(std::string(what) + " " + std::string(name) + " was stopped");
}

inline base::Error LostPartError(std::string_view what, std::string_view name) {
  return base::Error::Make("part of " + std::string(name) + " could not be " + std::string(what) +
                           ": it changed meanwhile");
}

// What a removal is asked to keep and what it did.
struct Removal {
  // Entries that are neither folders, files nor links stay, and so do the folders that hold them.
  bool keepOther = false;
  std::stop_token stop{};
  bool kept = false;         // something stayed
  std::size_t removed = 0;   // entries removed
};

// Removes dirfd/name and what it holds, as r asks.
base::Status RemoveAt(int dirfd, const std::string& name, Removal& r);

// Removes dirfd/name as r asks, trying a second time when the first attempt fails (a removal
// that stopped at one entry goes on from where it is): for the last step of an operation whose
// result is already in place, where giving up would leave a remnant.
base::Status RemoveFirmly(int dirfd, const std::string& name, Removal& r);

// Whether the process may remove dirfd/name and everything in it: it may write in the folder
// that holds it and in every folder of it. Checked before a move across volumes copies
// anything, so a source that could not be removed afterwards is refused while nothing has
// happened yet (a read-only folder, a read-only volume).
base::Status CheckRemovable(int dirfd, const std::string& name);

// For a walk that builds or fills a destination tree alongside its source: climbs the
// destination chain back out of a folder whose contents are done, and gives that folder the
// source folder's modification time (the last of times), as a copy does.
WalkStep LeaveMirrored(DirChain& to, std::vector<base::Time>& times, const WalkItem& it, base::Status& failed,
                       std::string_view what, std::string_view name);

}  // namespace paths
