// Whole trees inside shared folders: walks, copies, moves and removals.
//
// One walker serves them all. It descends only through folders opened by name without
// following a link (O_NOFOLLOW | O_DIRECTORY) from a folder already held open, so a link met
// anywhere in a tree, or swapped in while the operation runs, is at most acted on itself (a
// link is removed or recreated, never entered or copied through). It keeps its own stack
// instead of recursing, so any depth fits on a connection thread, and holds a bounded number of
// descriptors whatever the depth: deeper folders are reopened when the walk climbs back to
// them, and confirmed to be the very folder it left (device and inode). A stop token ends a
// long walk early, for example when the service stops.
//
// A walk holds at most kHeldLevels + 4 descriptors at any moment; a copy, which walks its
// destination alongside, about twice that.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "paths/pinned.h"

namespace paths {

// Levels of a walk, counted from its start, whose folders stay open while the walk is below
// them; a deeper folder is open only while the walk is in it.
inline constexpr std::size_t kHeldLevels = 16;

// One entry met by Walk: its path relative to the starting folder ("/" between components),
// its own name, and its information (a link not followed).
struct WalkEntry {
  std::string_view rel;
  std::string_view name;
  const Info& info;
};

enum class WalkStep { Continue, SkipFolder, Stop };
using WalkFn = std::function<WalkStep(const WalkEntry&)>;

// Visits the tree below start depth first, each folder's entries in name order, a folder
// before its contents; the starting folder itself is not visited. Only folders and regular
// files are visited: links (also links to folders) and entries of other kinds are skipped.
// A folder whose contents cannot be read is visited but not entered, and the walk goes on;
// entries that vanish meanwhile are skipped. SkipFolder after a folder leaves it unentered;
// Stop ends the walk. Every entry is examined (fstatat); WalkTree examines only on demand.
void Walk(const Dir& start, const WalkFn& fn);

// What WalkTree tells its callbacks of one entry. Valid only during the call.
class WalkItem {
 public:
  std::string_view rel;   // relative to the walk's start, "/" between components
  std::string_view name;  // the last component
  Kind kind = Kind::Other;  // from the folder listing where the file system gives it
  std::size_t depth = 1;    // 1 for an entry directly in the start folder
  // For a folder met by the enter callback: 0 when it was opened and will be entered on
  // Continue, else the errno of opening it (EACCES for an unreadable folder, ELOOP or
  // ENOTDIR when it was swapped for something else since it was listed).
  int openError = 0;

  // The entry's information, a link not followed; read once, at the first call.
  base::Result<Info> Lstat() const;
  // The folder that holds the entry, open; for *at() calls on name while the callback runs.
  int ParentFd() const { return parentFd_; }

 private:
  friend class Walker;
  int parentFd_ = -1;
  mutable bool examined_ = false;
  mutable base::Result<Info> info_;
};

struct WalkOptions {
  // Skip the hiddenNames directly in the start folder, and do not enter them.
  bool hideAtTop = false;
  // Skip temporary names (IsTempName) at every depth, and do not enter them.
  bool hideTemp = false;
  // Also visit links and entries of other kinds (never entered); otherwise only folders and
  // regular files are visited.
  bool allKinds = false;
  // A stop request ends the walk before its next entry, and while a folder is read.
  std::stop_token stop{};
  // Asked while a folder is read, every few thousand entries: true ends the walk as a Stop
  // from a callback does (stopped), so a time budget also bounds the reading of a very large
  // folder.
  std::function<bool()> late{};
  // Folders left out of the walk as if they were not there (never visited nor entered).
  // WalkTree takes its start's when none is given.
  const KeepOut* keepOut = nullptr;
};

using WalkItemFn = std::function<WalkStep(const WalkItem&)>;

struct WalkResult {
  // Stop from a callback, or the stop token.
  bool stopped = false;
  bool cancelled = false;
  // Part of the tree could not be walked: the start or a folder opened but not listed, or one
  // that could not be found again as the walk climbed back (moved away meanwhile).
  bool lost = false;
};

// The walk behind Walk, copies and removals. enter is called for each entry as Walk
// describes (SkipFolder leaves a folder unentered); leave, when given, for each folder that
// was entered, once its contents are done, with the folder's parent open again. A start that
// cannot be opened and listed gives nothing. Thread-safe for distinct walks; start is only
// read.
WalkResult WalkTree(const Dir& start, const WalkOptions& options, const WalkItemFn& enter,
                    const WalkItemFn& leave = {});

// Walkers that share one walk (WalkShared) or one large folder's listing: at most four, and at
// most the cores this process may run on.
inline constexpr std::size_t kWalkersPerWalk = 4;
std::size_t WalkersPerWalk();
// The most descriptors a shared walk holds at once. Each walker holding only a share of one
// walk's levels would bound it lower, at the cost of reopening every folder deeper than its
// share as the walk climbs back (a search about 30% slower on two busy cores).
inline constexpr std::size_t kSharedWalkDescriptors = kWalkersPerWalk * (kHeldLevels + 5);

// One part of a walk shared by several walkers (WalkShared): the entries of the tree below one
// folder, in WalkTree's order, except for the folders below it handed to other walkers, whose
// parts take their places in this order.
class WalkPart {
 public:
  virtual ~WalkPart() = default;
  // Called for each entry of this part as WalkTree's enter is; its rel and depth count from
  // the shared walk's start.
  virtual WalkStep Enter(const WalkItem& it) = 0;
  // The folder it, which Enter let in, is walked by another walker: the part for its entries,
  // which this part places here in its own order. None: it is walked here.
  virtual WalkPart* Hand(const WalkItem& it) = 0;
  // This part's walk has ended, as walked says (stopped by a Stop of Enter or late, cancelled
  // by the stop token). A Stop ends only this part.
  virtual void Ended(const WalkResult& walked) = 0;
};

// Walks the tree below start with WalkTree's rules and up to walkers threads (the caller's
// among them): whenever a walker waits for work, the next folder another one is about to enter
// is handed to it, each part is walked whole by one walker, and each part's Enter runs on one
// thread at a time. At most kWalkersPerWalk walkers: each holds what one walk holds, and each
// of at most walkers folders waiting to be walked holds one (kSharedWalkDescriptors in all). Gives the parts' results
// together (stopped, cancelled or lost when any part was).
WalkResult WalkShared(const Dir& start, const WalkOptions& options, std::size_t walkers, WalkPart& top);

// What the parts of one shared walk share: a deadline on a clock, which once one part saw it
// pass stops them all, and the parts handed out, kept until the walk's results are read.
template <class Part>
class WalkParts {
 public:
  WalkParts(const base::Clock& now, base::Time deadline) : now_(now), deadline_(deadline) {}
  // Whether a part already saw the deadline pass.
  bool SeenLate() const { return late_.load(std::memory_order_relaxed); }
  // Whether the clock is past the deadline now; once it is, SeenLate for every part.
  bool PastDeadline() {
    if (now_() <= deadline_) return false;
    late_ = true;
    return true;
  }
  // A new part for Hand, from any walker's thread.
  template <class... Args>
  Part& Add(Args&&... args) {
    std::lock_guard lock(mu_);
    return all_.emplace_back(std::forward<Args>(args)...);
  }
  // Every part added; once the walk has ended.
  const std::deque<Part>& All() const { return all_; }

 private:
  const base::Clock& now_;
  const base::Time deadline_;
  std::atomic<bool> late_{false};
  std::mutex mu_;  // guards all_
  std::deque<Part> all_;
};

// The operations below refuse an entry that is one of the helper's own folders, or a folder
// that holds one (see Dir::Guard), before they touch anything; a copy may start from a folder
// that holds one and leaves it out.

// Removes the entry and, for a folder, everything in it. A link is removed itself. An entry
// that is already gone is no error. stop ends it early with an error; what was removed stays
// removed.
base::Status RemoveTree(const Dir& dir, std::string_view name, std::stop_token stop = {});

// Removes dir/name for good without ever leaving part of it under its name: it is first renamed
// to a hidden name beside it in one step (an error there leaves it untouched), then removed.
// Once it has left its name the removal has happened; what cannot be removed keeps the hidden
// name, which is never shown and is cleared later.
base::Status RemoveAway(const Dir& dir, std::string_view name, std::stop_token stop = {});

// Removes the entries of dir with a temporary name (IsTempName) whose own status last changed
// (ctime) before since: what
// an operation killed part-way (a crash, kill -9) left behind. An operation running now has
// changed its own since, and is never touched. Gives the number removed; failures are skipped.
int RemoveStaleTemps(const Dir& dir, base::Time since);

struct CopyCount {
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t links = 0;    // links recreated (with CopyOptions::links)
  std::int64_t skipped = 0;  // links (without CopyOptions::links) and entries of other kinds
};

struct CopyOptions {
  // Recreate symbolic links as links with the same target text; otherwise skip them.
  bool links = false;
  std::stop_token stop{};
};

// Copies from/name to to/toName. A link is skipped (counted in skipped) or, with
// options.links, recreated; an entry that is neither a folder, a regular file nor a link is
// skipped and never opened (no copy blocks on a pipe or touches a device). A file is written
// (created or cut to empty, never through a link at the destination) with the source's
// permission bits plus owner write (a new file; an existing one keeps its own) and the
// source's modification time; its bytes move inside the kernel where the platform can, else
// through a fixed buffer, so memory does not grow with its size. A folder is made with 0755
// (an existing folder is used as it is), filled entry by entry in name order, and given the
// source's modification time. Stops at the first error (a stop request, or a source folder
// that cannot be read, is one); what was copied stays. A source folder that is itself a
// folder this copy made (a copy into its own tree) is skipped.
base::Status CopyTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      CopyCount* count = nullptr, const CopyOptions& options = {});

// Moves from/name to to/toName: one rename when that works (RenameMode::Replace). Only when the
// rename fails because the two lie on different volumes (EXDEV) is the item copied, with links
// recreated, and the source then removed except for what the copy skipped: entries of other
// kinds (pipes, sockets, devices) and the folders that hold them stay in place, so nothing is
// lost. Before copying, a source the process could not remove afterwards (a read-only folder
// or volume) is refused with nothing done. If the copy fails, or the source cannot be removed
// while still whole, what the copy made is removed (unless something already had that name
// before the move) and the source stays as it was.
base::Status MoveTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      std::stop_token stop = {});

// Moves from/name to the hidden name to/staged, then runs place, which puts it where it
// belongs; if place fails the item goes back to from/name. Across volumes the item is copied to
// to/staged, placed, and only then is the source removed (refused before copying when it could
// not be; see MoveTree), so a failure at any step leaves the source whole where it was.
base::Status MoveStaged(const Dir& from, std::string_view name, const Dir& to, std::string_view staged,
                        const std::function<base::Status()>& place, std::stop_token stop = {});

// Puts the finished item dir/staged (built whole under a hidden name beside its destination) in
// the place of dir/name in one step, and only then removes what stood there: the two names
// trade places (renameExchange) and the old item, now under staged, is removed. Nothing at
// name: a rename that refuses a name taken meanwhile. A volume that cannot trade names: the
// old item first steps aside under a hidden name, and comes back if the new one cannot take
// its place. Whatever fails before the new item is in place leaves the old one as it was and
// staged where it is, for the caller to remove; once the new item is in place the request has
// happened, and what of the old item cannot be removed keeps a temporary name.
base::Status PutInPlace(const Dir& dir, std::string_view staged, std::string_view name, std::stop_token stop = {});

// Moves from/name onto to/toName, where an item may already stand, without losing that item
// if the move fails part-way. Nothing there: MoveTree. A non-folder replaces a non-folder in
// one rename. A folder merges into a folder by renames: entries the folder lacks move in
// whole, and a file of the same name replaces the one there, which leaves with the rest of
// from/name once the merge is complete; the merged folders take the moved folders'
// modification times. A folder onto a non-folder or the reverse fails at once (ENOTDIR,
// EISDIR). On another volume the item is first copied beside what is in place under a
// hidden name. Whatever fails, what stood at to/toName is as it was, and from/name is kept.
base::Status MoveOnto(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      std::stop_token stop = {});

}  // namespace paths
