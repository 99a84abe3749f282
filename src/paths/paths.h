// The text rules of places inside a shared folder, and the path-based containment check.
//
// A place is a shared folder plus a relative path. Clean decides which relative paths are
// acceptable at all; Resolve judges, on the state of the disk at that moment, whether the place
// lies inside the folder once links are followed. The operations that then touch the disk go
// through pinned.h, which makes the same judgement again on open descriptors, so a link swapped
// after Resolve cannot lead them out.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace paths {

inline constexpr std::string_view kOutsideText = "path is outside the shared folder";
// A refused component, or a place that lies outside its shared folder once links are followed.
inline const base::Error ErrOutside{base::ErrKind::Outside, std::string(kOutsideText), 0};

// Names the file service hides when they lie directly at the top of a listed or walked
// folder (see HiddenAtTop); exact comparison, letter case included.
inline constexpr std::array<std::string_view, 5> hiddenNames{
    ".vantry-helper-recycle", ".vantry-recycle", ".vantry-disk.json", "$RECYCLE.BIN", "System Volume Information"};

// The recycle bin folder at the top of every shared folder.
inline constexpr std::string_view kRecycleDir = ".vantry-helper-recycle";

// The leading parts of the temporary names the file service builds items under beside their
// destination: an upload, a copy, a move across volumes, a restore, and an item that steps
// aside for its replacement.
inline constexpr std::string_view kUploadPrefix = ".vantry-upload-";
inline constexpr std::string_view kCopyPrefix = ".vantry-copy-";
inline constexpr std::string_view kMovePrefix = ".vantry-move-";
inline constexpr std::string_view kRestorePrefix = ".vantry-restore-";
inline constexpr std::string_view kAsidePrefix = ".vantry-aside-";
inline constexpr std::array<std::string_view, 5> kTempPrefixes{kUploadPrefix, kCopyPrefix, kMovePrefix, kRestorePrefix,
                                                               kAsidePrefix};
// The random part that follows the prefix: exactly this many lowercase hexadecimal digits.
inline constexpr std::size_t kTempRandomDigits = 32;

// A new temporary name: prefix followed by kTempRandomDigits random lowercase hexadecimal digits.
std::string TempName(std::string_view prefix);

// Whether name is one of the helper's temporary names: one of kTempPrefixes followed by exactly
// kTempRandomDigits lowercase hexadecimal digits and nothing else. Only such a name is the
// helper's own: never listed, searched, counted or served, never reached by a request, and
// removed by the sweeps once it is older than the helper's start. Every other name, however
// it begins (".vantry-move-mine", ".vantry-upload-123"), is the person's.
bool IsTempName(std::string_view name);

// Whether name is one of hiddenNames.
bool IsHiddenName(std::string_view name);
// Whether rel, a canonical path relative to the top of a listing or walk, is a single
// component that is one of hiddenNames: such an entry is left out, and not entered.
bool HiddenAtTop(std::string_view rel);

// The accepted components of a request's relative path. Backslashes separate like "/";
// empty and "." components are dropped; "..", or a component holding a zero byte, gives
// ErrOutside; a temporary name (IsTempName) gives NotFound. A colon is an ordinary character
// (no component of a POSIX path names a drive), so "Screenshot 12:34:56.png" is reached like
// any other name. An empty result names the shared folder itself.
base::Result<std::vector<std::string>> Clean(std::string_view rel);

// The canonical relative path: Clean's components joined by "/" ("" for the folder itself).
// This is the id of a place in every reply.
base::Result<std::string> cleanRel(std::string_view rel);

// base joined with each component, then cleaned. Empty parts are ignored.
std::string Join(std::string_view base, std::span<const std::string> components);
std::string Join(std::string_view base, std::string_view name);
// The folder part of a path, cleaned ("/" for "/x", "." for "x").
std::string DirName(std::string_view p);

// The lexical relative path from base to target ("." when they name the same place). Fails
// when one is absolute and the other is not, or when base climbs above target's reach.
base::Result<std::string> Rel(std::string_view base, std::string_view target);

// Whether target lies in base, by text alone (equal counts as inside). A name that merely
// begins with two dots is inside.
bool Within(std::string_view base, std::string_view target);

// The id of path inside base: the lexical relative path, "" when the two are the same.
// Callers pass a place built from base, so the result is canonical.
base::Result<std::string> relInside(std::string_view base, std::string_view path);

// path (absolute) with the links of its longest existing prefix resolved and the missing
// components put back on, so a place that does not exist yet is judged by where its existing
// parent really lies. Errors of the examination or resolution are returned (a dangling link
// in the existing prefix gives NotFound).
base::Result<std::string> evalExisting(std::string_view path);

// The absolute place for folder (a shared folder's absolute path) and rel: the joined,
// unresolved path, after checking that once links are followed it lies within the folder's
// own resolved path. Errors: ErrOutside; NotFound when the folder itself or a link target
// on the way is missing; other examination errors as they come.
base::Result<std::string> Resolve(std::string_view folder, std::string_view rel);

}  // namespace paths
