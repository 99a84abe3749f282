// Whole trees inside shared folders: walks, copies, moves and removals.
//
// They descend only through folders opened by name without following a link (O_NOFOLLOW |
// O_DIRECTORY) from a folder already held open, so a link met anywhere in a tree, or swapped
// in while the operation runs, is at most acted on itself (a link is removed, never entered
// or copied through). Each level held open costs one descriptor; trees deeper than kMaxDepth
// are not descended further (walks) or refused (copies and removals).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "paths/pinned.h"

namespace paths {

// Levels below the starting folder that a tree operation descends.
inline constexpr int kMaxDepth = 256;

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
// Stop ends the walk.
void Walk(const Dir& start, const WalkFn& fn);

// Removes the entry and, for a folder, everything in it. A link is removed itself. An entry
// that is already gone is no error.
base::Status RemoveTree(const Dir& dir, std::string_view name);

struct CopyCount {
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t skipped = 0;  // links and entries of other kinds, not copied
};

// Copies from/name to to/toName. A link or an entry that is neither a folder nor a regular
// file is skipped without error (counted in skipped). A file is written (created or cut to
// empty, never through a link at the destination) with the source's permission bits plus
// owner write (a new file; an existing one keeps its own) and the source's modification
// time. A folder is made with 0755 (an existing folder is used as it is), filled entry by
// entry in name order, and given the source's modification time. Stops at the first error;
// what was copied stays. A source folder that is itself a folder this copy made (a copy into
// its own tree) is skipped.
base::Status CopyTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      CopyCount* count = nullptr);

// Moves from/name to to/toName: one rename when that works (RenameMode::Replace); otherwise
// (another volume, or a folder onto an existing folder, which merges) a CopyTree, after which
// the source is removed except for what the copy skipped (links, entries of other kinds, and
// the folders that hold them stay in place). If the copy fails, what it made at the
// destination is removed, unless something already had that name before the move, and the
// source stays as it was.
base::Status MoveTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName);

}  // namespace paths
