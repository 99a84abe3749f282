#include "files/place.h"

#include <cerrno>

#include <fmt/format.h>

#include "paths/paths.h"
#include "paths/sys.h"
#include "paths/tree.h"

namespace server {

namespace {

bool taken(const base::Error& e) { return e.Is(base::ErrKind::Exists); }

// Runs step (one exclusive attempt at a name) until it takes a name: under KeepBoth a taken
// name moves on to the next free variant of wanted; otherwise the first answer stands.
template <typename Step>
base::Result<std::string> takeName(const paths::Dir& folder, std::string_view chosen, std::string_view wanted,
                                   Conflict mode, Step step) {
  std::string name(chosen);
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    auto done = step(name);
    if (done || mode != Conflict::KeepBoth || !taken(done.error())) {
      if (!done) return std::unexpected(done.error());
      return name;
    }
    BASE_ASSIGN_OR_RETURN(auto next, uniqueName(folder, wanted));
    name = std::move(next);
  }
  return base::FailSys(EEXIST, "find a free name for " + std::string(wanted));
}

}  // namespace

base::Result<std::string> place(const paths::Dir& from, std::string_view fromName, const paths::Dir& to,
                                std::string_view chosen, std::string_view wanted, Conflict mode) {
  const auto rename = mode == Conflict::Replace ? paths::RenameMode::Replace : paths::RenameMode::NoReplace;
  return takeName(to, chosen, wanted, mode,
                  [&](const std::string& name) { return paths::Rename(from, fromName, to, name, rename); });
}

base::Result<std::string> makeFolder(const paths::Dir& folder, std::string_view chosen, std::string_view wanted,
                                     Conflict mode) {
  return takeName(folder, chosen, wanted, mode, [&](const std::string& name) -> base::Status {
    auto made = folder.Mkdir(name, 0755);
    // Replace keeps what is there, contents and all.
    if (!made && mode == Conflict::Replace && taken(made.error())) return {};
    return made;
  });
}

base::Result<paths::Dir> existingFolder(const paths::Root& root, std::string_view rel) {
  auto dir = paths::OpenDir(root, rel);
  if (dir || dir.error().Is(base::ErrKind::Outside) || dir.error().Is(base::ErrKind::Denied)) return dir;
  return base::FailSys(ENOENT, "open folder " + std::string(rel));
}

std::string childID(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  return fmt::format("{}/{}", rel, name);
}

base::Status replaceFile(const paths::Dir& dir, std::string_view temp, std::string_view dest) {
  auto renamed = paths::Rename(dir, temp, dir, dest, paths::RenameMode::Replace);
  if (renamed || !renamed.error().Is(base::ErrKind::Exists)) return renamed;
  // A folder stands there: the file trades places with it, and the folder, now under the
  // temporary name, is removed only when empty; otherwise the two trade back, so a failure at
  // any step leaves the folder where it was.
  const std::string t(temp), d(dest);
  if (paths::sys::renameExchange(dir.FdNum(), t.c_str(), dir.FdNum(), d.c_str()) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return base::FailSys(err, "replace " + d);
    if (auto removed = dir.Remove(dest); !removed && !removed.error().Is(base::ErrKind::NotFound)) return removed;
    return paths::Rename(dir, temp, dir, dest, paths::RenameMode::NoReplace);
  }
  if (auto removed = dir.Remove(temp); !removed) {
    if (paths::sys::renameExchange(dir.FdNum(), t.c_str(), dir.FdNum(), d.c_str()) != 0)
      return {};  // file stays in place
    return removed;
  }
  return {};
}

namespace {

// Random names tried for one of them before giving up.
constexpr int kTempNameAttempts = 100;

// A temporary name (paths::TempName) in dir that nothing has now.
base::Result<std::string> freshName(const paths::Dir& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = paths::TempName(prefix);
    auto there = dir.Lstat(name);
    if (!there && there.error().Is(base::ErrKind::NotFound)) return name;
    if (!there) return std::unexpected(there.error());
  }
  return base::FailSys(EEXIST, "find a free temporary name in " + dir.Real());
}

// Puts the item built whole under the hidden name temp in its place under mode: under Replace
// in place of what stands there, which goes only once the new item is in (paths::PutInPlace);
// otherwise as place does. Gives the name it got.
base::Result<std::string> putStaged(const paths::Dir& dir, const std::string& temp, std::string_view chosen,
                                    std::string_view wanted, Conflict mode, std::stop_token stop) {
  if (mode != Conflict::Replace) return place(dir, temp, dir, chosen, wanted, mode);
  BASE_TRY(paths::PutInPlace(dir, temp, chosen, stop));
  return std::string(chosen);
}

}  // namespace

base::Result<std::string> copyItem(const paths::Dir& from, std::string_view name, const paths::Dir& to,
                                   std::string_view chosen, std::string_view wanted, Conflict mode,
                                   std::stop_token stop) {
  BASE_ASSIGN_OR_RETURN(auto temp, freshName(to, paths::kCopyPrefix));
  base::Result<std::string> placed = std::unexpected(base::Error{});
  if (auto copied = paths::CopyTree(from, name, to, temp, nullptr, paths::CopyOptions{.stop = stop}); !copied) {
    placed = std::unexpected(copied.error());
  } else if (auto made = to.Lstat(temp); !made) {
    placed = base::FailSys(ENOENT, "copy " + std::string(name));  // skipped: nothing to copy
  } else {
    placed = putStaged(to, temp, chosen, wanted, mode, stop);
  }
  if (!placed) (void)paths::RemoveTree(to, temp, stop);
  return placed;
}

base::Result<std::string> moveItem(const paths::Dir& from, std::string_view name, const paths::Dir& to,
                                   std::string_view chosen, std::string_view wanted, Conflict mode,
                                   std::stop_token stop) {
  if (mode != Conflict::Replace) {
    auto placed = place(from, name, to, chosen, wanted, mode);
    if (placed || placed.error().code != EXDEV) return placed;
  }
  BASE_ASSIGN_OR_RETURN(auto temp, freshName(to, paths::kMovePrefix));
  std::string got;
  BASE_TRY(paths::MoveStaged(
      from, name, to, temp,
      [&]() -> base::Status {
        BASE_ASSIGN_OR_RETURN(auto placed, putStaged(to, temp, chosen, wanted, mode, stop));
        got = std::move(placed);
        return {};
      },
      stop));
  return got;
}

}  // namespace server
