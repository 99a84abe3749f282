#include "server/place.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/random.h"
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
    auto next = uniqueName(folder, wanted);
    if (!next) return std::unexpected(next.error());
    name = std::move(*next);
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
  if (auto removed = dir.Remove(dest); !removed && !removed.error().Is(base::ErrKind::NotFound)) return removed;
  return paths::Rename(dir, temp, dir, dest, paths::RenameMode::Replace);
}

namespace {

// Prefixes of the hidden names a copy, or a move across volumes, is built under.
constexpr std::string_view kCopyPrefix = ".vantry-copy-";
constexpr std::string_view kMovePrefix = ".vantry-move-";
// Random names tried for one of them before giving up.
constexpr int kTempNameAttempts = 100;

// A name in dir that nothing has now: prefix and a random decimal number.
base::Result<std::string> freshName(const paths::Dir& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = fmt::format("{}{}", prefix, base::RandomBelow(UINT32_MAX));
    auto there = dir.Lstat(name);
    if (!there && there.error().Is(base::ErrKind::NotFound)) return name;
    if (!there) return std::unexpected(there.error());
  }
  return base::FailSys(EEXIST, "find a free temporary name in " + dir.Real());
}

}  // namespace

base::Result<std::string> copyItem(const paths::Dir& from, std::string_view name, const paths::Dir& to,
                                   std::string_view chosen, std::string_view wanted, Conflict mode) {
  auto temp = freshName(to, kCopyPrefix);
  if (!temp) return std::unexpected(temp.error());
  base::Result<std::string> placed = std::unexpected(base::Error{});
  if (auto copied = paths::CopyTree(from, name, to, *temp); !copied) {
    placed = std::unexpected(copied.error());
  } else if (auto made = to.Lstat(*temp); !made) {
    placed = base::FailSys(ENOENT, "copy " + std::string(name));  // skipped: nothing to copy
  } else {
    placed = place(to, *temp, to, chosen, wanted, mode);
  }
  if (!placed) (void)paths::RemoveTree(to, *temp);
  return placed;
}

// Across volumes MoveTree removes the source once the copy is whole, keeping what the copy
// cannot carry (links, entries of other kinds).
base::Result<std::string> moveItem(const paths::Dir& from, std::string_view name, const paths::Dir& to,
                                   std::string_view chosen, std::string_view wanted, Conflict mode) {
  auto placed = place(from, name, to, chosen, wanted, mode);
  if (placed || placed.error().code != EXDEV) return placed;
  auto temp = freshName(to, kMovePrefix);
  if (!temp) return std::unexpected(temp.error());
  if (auto moved = paths::MoveTree(from, name, to, *temp); !moved) return std::unexpected(moved.error());
  placed = place(to, *temp, to, chosen, wanted, mode);
  if (!placed) (void)paths::MoveTree(to, *temp, from, name);
  return placed;
}

}  // namespace server
