// Moving a folder onto one in place by merging the two with renames, each step taken back when
// a later one fails.
#include "paths/tree.h"

#include <cerrno>
#include <string>
#include <vector>

#include "paths/paths.h"
#include "paths/tree_parts.h"

namespace paths {

namespace {

// Moves one entry from one folder to another by name, refusing when the new name is taken
// (decided in the same step where the volume can).
base::Status renameFresh(int fromFd, const std::string& from, int toFd, const std::string& to) {
  if (sys::renameNoReplace(fromFd, from.c_str(), toFd, to.c_str()) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return base::FailSys(err, "move " + from);
  if (lstatAt(toFd, to)) return base::FailSys(EEXIST, "move " + from);
  if (sys::renameat(fromFd, from.c_str(), toFd, to.c_str()) != 0) return base::FailErrno("move " + from);
  return {};
}

// Merges the folder srcParent/srcName into the folder dstParent/dstName by renames alone: an
// entry the destination lacks is moved in whole; a non-folder onto a non-folder trades places
// with it, so what it replaces lands where it stood in the source; a folder onto a folder
// merges the same way, and the merged folder takes the source folder's modification time, as
// a copy would give it. A folder onto a non-folder, or the reverse, fails. Every step is
// recorded, and a merge that fails (a step refused, another volume below, a stop request)
// takes them back in reverse order, so both sides end as they began.
class Merger {
 public:
  explicit Merger(std::stop_token stop) : stop_(stop) {}

  base::Status run(int srcParent, const std::string& srcName, int dstParent, const std::string& dstName) {
    Fd src = OpenFolderNoFollow(srcParent, srcName.c_str());
    if (!src.Valid()) return base::FailErrno("open " + srcName);
    Fd dst = OpenFolderNoFollow(dstParent, dstName.c_str());
    if (!dst.Valid()) return base::FailErrno("open " + dstName);
    BASE_ASSIGN_OR_RETURN(auto srcInfo, lstatAt(srcParent, srcName));
    srcTop_ = std::move(src);
    dstTop_ = Fd(sys::openat(dst.Get(), ".", kFolderFlags));
    if (!dstTop_.Valid()) return base::FailErrno("open " + dstName);
    auto merged = contents(srcName, std::move(dst));
    if (merged) merged = setTimesAt(dstParent, dstName, srcInfo.modified, srcInfo.modified);
    if (!merged) undo();
    return merged;
  }

 private:
  enum class Step { Moved, Traded };
  struct Done {
    Step step;
    std::string rel;  // the entry's path below both merged folders
  };

  std::stop_token stop_;
  Fd srcTop_, dstTop_;
  std::vector<Done> done_;
  // The name an incoming entry has in the destination folder while it trades places.
  const std::string aside_ = TempName(kRestorePrefix);

  // Trades the non-folders srcFd/name and dstFd/name: the source's goes in under the aside
  // name, the destination's takes its place in the source, then the aside name becomes name.
  // A failed step is taken back.
  base::Status trade(int srcFd, const std::string& name, int dstFd) {
    BASE_TRY(renameFresh(srcFd, name, dstFd, aside_));
    if (auto out = renameFresh(dstFd, name, srcFd, name); !out) {
      (void)renameFresh(dstFd, aside_, srcFd, name);
      return out;
    }
    if (auto in = renameFresh(dstFd, aside_, dstFd, name); !in) {
      (void)renameFresh(srcFd, name, dstFd, name);
      (void)renameFresh(dstFd, aside_, srcFd, name);
      return in;
    }
    return {};
  }

  base::Status contents(const std::string& name, Fd dst) {
    DirChain to;
    to.Start(std::move(dst));
    std::vector<base::Time> times;  // modification times of the source folders entered
    base::Status failed;
    auto enter = [&](const WalkItem& it) {
      const std::string n(it.name);
      auto there = lstatAt(to.Top(), n);
      if (!there && !there.error().Is(base::ErrKind::NotFound)) {
        failed = std::unexpected(there.error());
        return WalkStep::Stop;
      }
      const bool folder = it.kind == Kind::Folder;
      if (!there) {
        failed = renameFresh(it.ParentFd(), n, to.Top(), n);
        if (failed) done_.push_back({Step::Moved, std::string(it.rel)});
        return failed ? WalkStep::SkipFolder : WalkStep::Stop;
      }
      if (folder != there->IsFolder()) {
        failed = base::FailSys(folder ? ENOTDIR : EISDIR, "restore " + n + " onto what is in place");
        return WalkStep::Stop;
      }
      if (!folder) {
        failed = trade(it.ParentFd(), n, to.Top());
        if (failed) done_.push_back({Step::Traded, std::string(it.rel)});
        return failed ? WalkStep::Continue : WalkStep::Stop;
      }
      auto info = it.Lstat();
      if (it.openError != 0 || !info) {
        failed = it.openError != 0 ? base::FailSys(it.openError, "open " + n) : std::unexpected(info.error());
        return WalkStep::Stop;
      }
      Fd sub = OpenFolderNoFollow(to.Top(), n.c_str());
      if (!sub.Valid()) {
        failed = base::FailErrno("open " + n);
        return WalkStep::Stop;
      }
      to.Push(n, std::move(sub));
      times.push_back(info->modified);
      return WalkStep::Continue;
    };
    auto leave = [&](const WalkItem& it) { return LeaveMirrored(to, times, it, failed, "restored", name); };
    const WalkResult walked = WalkFd(srcTop_.Get(), WalkOptions{.allKinds = true, .stop = stop_}, enter, leave);
    BASE_TRY(failed);
    if (walked.cancelled) return std::unexpected(StoppedError("restoring", name));
    if (walked.lost) return std::unexpected(LostPartError("restored", name));
    return {};
  }

  // The folder that holds rel below top, each component opened without following a link.
  static Fd parentOf(int top, std::string_view rel) {
    Fd cur(sys::openat(top, ".", kFolderFlags));
    for (auto slash = rel.find('/'); cur.Valid() && slash != std::string_view::npos; slash = rel.find('/')) {
      cur = OpenFolderNoFollow(cur.Get(), std::string(rel.substr(0, slash)).c_str());
      rel.remove_prefix(slash + 1);
    }
    return cur;
  }

  // Takes every recorded step back, newest first. A step that cannot be taken back leaves
  // its entry where it is, whole, and the others go on.
  void undo() {
    for (auto d = done_.rbegin(); d != done_.rend(); ++d) {
      Fd src = parentOf(srcTop_.Get(), d->rel);
      Fd dst = parentOf(dstTop_.Get(), d->rel);
      if (!src.Valid() || !dst.Valid()) continue;
      const auto slash = d->rel.rfind('/');
      const std::string name = slash == std::string::npos ? d->rel : d->rel.substr(slash + 1);
      if (d->step == Step::Moved) (void)renameFresh(dst.Get(), name, src.Get(), name);
      else (void)trade(src.Get(), name, dst.Get());
    }
    done_.clear();
  }
};

}  // namespace

base::Status MoveOnto(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      std::stop_token stop) {
  BASE_TRY(checkName(name));
  BASE_TRY(checkName(toName));
  BASE_TRY(from.Guard(name));
  BASE_TRY(to.Guard(toName));
  const std::string n(name), tn(toName);
  auto item = lstatAt(from.FdNum(), n);
  BASE_TRY(item);
  auto there = lstatAt(to.FdNum(), tn);
  if (!there) {
    if (!there.error().Is(base::ErrKind::NotFound)) return std::unexpected(there.error());
    return MoveTree(from, name, to, toName, stop);  // nothing in place to keep
  }
  if (item->IsFolder() != there->IsFolder()) {
    return base::FailSys(item->IsFolder() ? ENOTDIR : EISDIR, "restore " + n + " onto what is in place");
  }
  // Another volume: the item is copied next to what is in place under a hidden name, which then
  // replaces it in one rename or merges into it by renames; the item leaves the bin last.
  auto staged = [&](auto&& placeStaged) -> base::Status {
    const std::string stage = TempName(kRestorePrefix);
    BASE_TRY(CheckRemovable(from.FdNum(), n));
    CopyCount count;
    auto placed = CopyTree(from, name, to, stage, &count, CopyOptions{.links = true, .stop = stop});
    if (placed) placed = placeStaged(stage);
    if (auto cleared = RemoveTree(to, stage); placed && !cleared) placed = cleared;
    BASE_TRY(placed);
    Removal source{.keepOther = count.skipped > 0, .stop = stop};
    return RemoveFirmly(from.FdNum(), n, source);
  };
  if (!item->IsFolder()) {
    auto renamed = Rename(from, name, to, toName, RenameMode::Replace);
    if (renamed || renamed.error().code != EXDEV) return renamed;
    return staged([&](const std::string& stage) { return Rename(to, stage, to, toName, RenameMode::Replace); });
  }
  auto merged = Merger(stop).run(from.FdNum(), n, to.FdNum(), tn);
  if (merged) {
    // The merge is complete: what the item replaced goes, and a remnant that cannot go stays
    // where it was (the bin) rather than undo a finished restore.
    Removal replaced{.stop = stop};
    (void)RemoveFirmly(from.FdNum(), n, replaced);
    return {};
  }
  if (merged.error().code != EXDEV) return merged;
  return staged([&](const std::string& stage) { return Merger(stop).run(to.FdNum(), stage, to.FdNum(), tn); });
}

}  // namespace paths
