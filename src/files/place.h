// The final step of every writing operation: an item renamed, made, copied or moved into the
// name that target (conflict.h) chose, in one step that re-decides when another request took
// the name meanwhile, so an item put in place by someone else is never replaced under "fail"
// or "keep_both", and nothing appears half made under its name.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/conflict.h"
#include "paths/pinned.h"

namespace server {

// Most names place and makeFolder try when other requests keep taking the free one first.
inline constexpr int kPlaceAttempts = 1000;

// Renames from/fromName into to under the name chosen by target. Replace renames over a file
// (never over a folder, which answers Exists). Fail and KeepBoth never replace: a name taken
// since target looked answers Exists under Fail and the next free variant of wanted under
// KeepBoth. Gives the name the item got.
base::Result<std::string> place(const paths::Dir& from, std::string_view fromName, const paths::Dir& to,
                                std::string_view chosen, std::string_view wanted, Conflict mode);

// Makes folder/chosen (mode 0755) the same way; under Replace an existing item of that name is
// kept as it is and its name answered. Gives the name of the folder (or the item kept).
base::Result<std::string> makeFolder(const paths::Dir& folder, std::string_view chosen, std::string_view wanted,
                                     Conflict mode);

// The folder rel inside root, following links: NotFound when it is missing or not a folder;
// Outside and Denied as they come.
base::Result<paths::Dir> existingFolder(const paths::Root& root, std::string_view rel);

// The id of name inside the folder whose id is rel.
std::string childID(std::string_view rel, std::string_view name);

// Renames the finished temporary file temp in dir over dest in one step. Only when a folder
// stands in the way is it removed first, and only when empty (a non-empty one answers Exists).
base::Status replaceFile(const paths::Dir& dir, std::string_view temp, std::string_view dest);

// Copies from/name into to under the name chosen (see place), through a hidden temporary name
// that is removed again when the copy fails. Under Replace the whole copy takes the place of
// what stands at chosen in one step, and only then is that removed, so a failed copy leaves it
// as it was. A link or an entry of another kind is not copied: NotFound. A stop request ends
// the copy at its next step, and the removal of what it made too: what is left keeps its hidden
// name, which is never shown and is cleared later.
base::Result<std::string> copyItem(const paths::Dir& from, std::string_view name, const paths::Dir& to,
                                   std::string_view chosen, std::string_view wanted, Conflict mode,
                                   std::stop_token stop = {});

// Renames from/name into to under the name chosen (see place). Under Replace, and across
// volumes, the item first reaches a hidden temporary name in to (paths::MoveStaged), from which
// it takes its place (under Replace in one step with what stands there, which is removed only
// then); if that last step fails the item goes back where it was, so nothing is lost.
// A stop request ends a copy across volumes at its next step, as paths::MoveStaged does.
base::Result<std::string> moveItem(const paths::Dir& from, std::string_view name, const paths::Dir& to,
                                   std::string_view chosen, std::string_view wanted, Conflict mode,
                                   std::stop_token stop = {});

}  // namespace server
