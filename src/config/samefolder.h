// When two paths name the same shared folder. Letter case is not to be trusted either way: on a
// volume that tells case apart, "docs" and "Docs" are two folders; on one that ignores it (the
// macOS default), they are one. So folders are compared by their cleaned absolute paths, exactly
// where the volume tells case apart and case-folded only where it ignores case.
#pragma once

#include <string>
#include <string_view>

namespace config {

// A text equal for two absolute paths exactly when they name the same folder by that rule: the
// cleaned path, case-folded where the volume holding it (its deepest existing folder) ignores
// letter case.
std::string FolderKey(std::string_view path);

// Whether the volume holding path (or its deepest existing folder) ignores letter case in names.
bool IgnoresCase(std::string_view path);

}  // namespace config
