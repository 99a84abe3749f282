// Removing a tree: entry by entry with the walker, a second time where the first stops, and
// away from its name first where what is removed must vanish at once.
#include "paths/tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "paths/paths.h"
#include "paths/tree_parts.h"

namespace paths {

// Removes dirfd/name and what it holds, as r asks.
base::Status RemoveAt(int dirfd, const std::string& name, Removal& r) {
  BASE_TRY(checkName(name));
  auto unlinkEntry = [&r](int fd, std::string_view n, int flags) -> base::Status {
    std::string s(n);
    if (sys::unlinkat(fd, s.c_str(), flags) != 0) {
      if (errno != ENOENT) return base::FailErrno("remove " + s);
    } else {
      ++r.removed;
    }
    return {};
  };
  // A non-folder: kept or removed.
  auto removeOne = [&](int fd, std::string_view n, bool& keptHere) -> base::Status {
    auto info = lstatAt(fd, std::string(n));
    if (!info) return info.error().Is(base::ErrKind::NotFound) ? base::Status() : std::unexpected(info.error());
    if (r.keepOther && info->kind == Kind::Other) {
      keptHere = true;
      return {};
    }
    return unlinkEntry(fd, n, info->IsFolder() ? AT_REMOVEDIR : 0);
  };
  auto info = lstatAt(dirfd, name);
  if (!info) return info.error().Is(base::ErrKind::NotFound) ? base::Status() : std::unexpected(info.error());
  if (!info->IsFolder()) return removeOne(dirfd, name, r.kept);
  Fd top = OpenFolderNoFollow(dirfd, name.c_str());
  if (!top.Valid()) {
    const int code = errno;
    if (code == ENOENT) return {};
    // Swapped for something that is not a folder since it was examined: that itself.
    if (code == ELOOP || code == ENOTDIR) return removeOne(dirfd, name, r.kept);
    return base::FailSys(code, "remove " + name);
  }
  // keptBelow[d]: something stays in the folder at depth d of the walk (0 is name itself).
  std::vector<char> keptBelow{0};
  base::Status failed;
  WalkOptions opt{.hideAtTop = false, .allKinds = true, .stop = r.stop};
  auto enter = [&](const WalkItem& it) {
    bool keptHere = false;
    if (it.kind == Kind::Folder && it.openError == 0) {
      keptBelow.push_back(0);
      return WalkStep::Continue;
    }
    if (it.kind == Kind::Folder && it.openError != ELOOP && it.openError != ENOTDIR && it.openError != ENOENT) {
      failed = base::FailSys(it.openError, "remove " + std::string(it.name));
      return WalkStep::Stop;
    }
    failed = removeOne(it.ParentFd(), it.name, keptHere);
    if (keptHere) keptBelow[it.depth - 1] = 1;
    return failed ? WalkStep::Continue : WalkStep::Stop;
  };
  auto leave = [&](const WalkItem& it) {
    const bool keptHere = keptBelow.back();
    keptBelow.pop_back();
    if (keptHere) {
      keptBelow.back() = 1;
      return WalkStep::Continue;
    }
    failed = unlinkEntry(it.ParentFd(), it.name, AT_REMOVEDIR);
    return failed ? WalkStep::Continue : WalkStep::Stop;
  };
  const WalkResult walked = WalkFd(top.Get(), opt, enter, leave);
  BASE_TRY(failed);
  if (walked.cancelled) return std::unexpected(StoppedError("removing", name));
  if (keptBelow.front()) {
    r.kept = true;
    return {};
  }
  return unlinkEntry(dirfd, name, AT_REMOVEDIR);
}

// Removes dirfd/name as r asks, trying a second time when the first attempt fails (a removal
// that stopped at one entry goes on from where it is): for the last step of an operation whose
// result is already in place, where giving up would leave a remnant.
base::Status RemoveFirmly(int dirfd, const std::string& name, Removal& r) {
  if (RemoveAt(dirfd, name, r)) return {};
  return RemoveAt(dirfd, name, r);
}

// Whether the process may remove dirfd/name and everything in it: it may write in the folder
// that holds it and in every folder of it. Checked before a move across volumes copies
// anything, so a source that could not be removed afterwards is refused while nothing has
// happened yet (a read-only folder, a read-only volume).
base::Status CheckRemovable(int dirfd, const std::string& name) {
  constexpr int kWriteSearch = W_OK | X_OK;
  if (sys::faccessat(dirfd, ".", kWriteSearch, AT_EACCESS) != 0) return base::FailErrno("remove " + name);
  auto info = lstatAt(dirfd, name);
  BASE_TRY(info);
  if (!info->IsFolder()) return {};
  if (sys::faccessat(dirfd, name.c_str(), kWriteSearch, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return base::FailErrno("remove " + name);
  Fd top = OpenFolderNoFollow(dirfd, name.c_str());
  if (!top.Valid()) return base::FailErrno("remove " + name);
  base::Status refused;
  WalkFd(top.Get(), WalkOptions{}, [&](const WalkItem& it) {
    if (it.kind != Kind::Folder) return WalkStep::Continue;
    const std::string n(it.name);
    if (it.openError != 0 ||
        sys::faccessat(it.ParentFd(), n.c_str(), kWriteSearch, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      refused = base::FailSys(it.openError != 0 ? it.openError : errno, "remove " + n);
      return WalkStep::Stop;
    }
    return WalkStep::Continue;
  });
  return refused;
}

base::Status RemoveTree(const Dir& dir, std::string_view name, std::stop_token stop) {
  BASE_TRY(dir.Guard(name));
  Removal r{.stop = stop};
  return RemoveAt(dir.FdNum(), std::string(name), r);
}

base::Status RemoveAway(const Dir& dir, std::string_view name, std::stop_token stop) {
  BASE_TRY(checkName(name));
  const std::string aside = TempName(kAsidePrefix);
  if (auto renamed = Rename(dir, name, dir, aside, RenameMode::NoReplace); !renamed) {
    return renamed.error().Is(base::ErrKind::NotFound) ? base::Status() : renamed;
  }
  Removal r{.stop = stop};
  (void)RemoveFirmly(dir.FdNum(), aside, r);
  return {};
}

}  // namespace paths
