// Moving a tree: one rename on the same volume, a copy and a removal across volumes.
#include "paths/tree.h"

#include <cerrno>
#include <string>

#include "paths/paths.h"
#include "paths/sys.h"
#include "paths/tree_parts.h"

namespace paths {

namespace {

// The part of a move that copies, once a rename found the two folders on different volumes:
// to/toName is made as a copy and flushed to its volume, then place (when given) puts it where
// it belongs, and only then is the source removed: a power cut after the removal finds the
// copy on the disk, not only in memory. A source the process could not remove is refused before anything is
// copied; if the copy or place fails, or the source cannot be removed while still whole, the
// copy goes again (unless something had its name before) and the source stays as it was.
base::Status copyAcross(const Dir& from, const std::string& name, const Dir& to, std::string_view toName,
                        const std::function<base::Status()>& place, std::stop_token stop) {
  // A folder copied into its own tree and then removed would take the copy with it.
  if (auto info = from.Lstat(name); info && info->IsFolder() && Within(Join(from.Real(), name), to.Real())) {
    return base::Fail("cannot move " + name + " inside itself", base::ErrKind::BadRequest);
  }
  BASE_TRY(CheckRemovable(from.FdNum(), name));
  const bool existed = to.Lstat(toName).has_value();
  CopyCount count;
  auto copied = CopyTree(from, name, to, toName, &count, CopyOptions{.links = true, .stop = stop});
  if (copied && sys::syncVolume(to.FdNum()) != 0) copied = base::FailErrno("flush the copy to its volume");
  if (copied && place) copied = place();
  if (!copied) {
    if (!existed) (void)RemoveTree(to, toName);
    return copied;
  }
  // Only what the copy skipped stays: entries of other kinds, and the folders holding them.
  Removal source{.keepOther = count.skipped > 0, .stop = stop};
  auto removed = RemoveFirmly(from.FdNum(), name, source);
  // A source that lost part of its contents already has them only in the copy, which stays.
  if (!removed && source.removed == 0 && !existed && !place) (void)RemoveTree(to, toName);
  return removed;
}

}  // namespace

base::Status MoveTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      std::stop_token stop) {
  BASE_TRY(from.Guard(name));
  BASE_TRY(to.Guard(toName));
  auto renamed = Rename(from, name, to, toName, RenameMode::Replace);
  if (renamed || renamed.error().code != EXDEV) return renamed;
  return copyAcross(from, std::string(name), to, toName, {}, stop);
}

base::Status MoveStaged(const Dir& from, std::string_view name, const Dir& to, std::string_view staged,
                        const std::function<base::Status()>& place, std::stop_token stop) {
  BASE_TRY(from.Guard(name));
  auto renamed = Rename(from, name, to, staged, RenameMode::NoReplace);
  if (!renamed) {
    if (renamed.error().code != EXDEV) return renamed;
    return copyAcross(from, std::string(name), to, staged, place, stop);
  }
  auto placed = place();
  if (!placed) (void)Rename(to, staged, from, name, RenameMode::NoReplace);
  return placed;
}

}  // namespace paths
