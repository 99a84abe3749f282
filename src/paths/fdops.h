// The calls on a raw folder descriptor that Dir's methods (pinned.cpp) and the tree's files
// (walk.cpp and those of tree_parts.h) share. The walker holds plain descriptors rather than
// Dirs, since a Dir carries its real path, which grows with every level of a deep tree.
// Internal to paths.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "paths/fd.h"
#include "paths/pinned.h"

namespace paths {

// What st records, as an Info.
Info infoOf(const struct stat& st);
// One component that the *at() calls take as a name in the folder, never as a path:
// ErrOutside for an empty name, ".", "..", or one holding "/" or a zero byte.
base::Status checkName(std::string_view name);
// dirfd/name itself, a link not followed.
base::Result<Info> lstatAt(int dirfd, const std::string& name);
// Opens dirfd/name for writing, never through a link (ELOOP) and never blocking on a pipe:
// with exclusive, a new file (Exists if the name is taken); otherwise created or cut to empty.
// Anything but a regular file is refused once open.
base::Result<Fd> createAt(int dirfd, const std::string& name, mode_t mode, bool exclusive);
// Sets the access and modification times of dirfd/name, a link not followed.
base::Status setTimesAt(int dirfd, const std::string& name, base::Time accessed, base::Time modified);

}  // namespace paths
