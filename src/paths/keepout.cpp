#include "paths/keepout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "paths/paths.h"
#include "paths/pinned.h"
#include "paths/platform.h"

namespace paths {

namespace {

// More folders above one another than any real file system holds: a climb that has not reached
// the top by then is given up.
constexpr int kMaxClimb = 4096;
// Steps climbed by relative path from one held folder ("../.." and so on), well below PATH_MAX.
constexpr int kStepsPerHold = 256;

using Identity = FolderId;

Identity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The folder a non-folder's real path names (or a folder's, when ".." cannot be searched).
// known: that real path, when the caller has read it.
base::Result<Fd> parentByPath(int fd, std::string_view known) {
  if (!known.empty()) return platform::openLocate(AT_FDCWD, DirName(known).c_str(), O_DIRECTORY);
  auto real = platform::fdPath(fd);
  BASE_TRY(real);
  return platform::openLocate(AT_FDCWD, DirName(*real).c_str(), O_DIRECTORY);
}

// Whether a failure was the process or the system running out of descriptors: the place of
// the item is then not known, which is an error of its own, not a verdict.
bool outOfDescriptors(int code) { return code == EMFILE || code == ENFILE; }

base::Error descriptorsError(int code) { return base::Error::Sys(code, "check the helper's own folders"); }

// Climbs from the folder open at from (st: its stat) to the top of the file system, or to the
// folder end when given: true as soon as match holds for a folder on the way (from included),
// false at the top or at end, nullopt when a step fails (its errno in *failed). Each step up is one stat of "..",
// "../..", ... from a folder held open, the same way up as opening each ".." in turn without the
// opens and closes; the next folder is held every kStepsPerHold steps, so the relative path
// stays short.
template <typename Match>
std::optional<bool> climb(int from, struct stat st, const Match& match, const Identity* end = nullptr,
                          int* failed = nullptr) {
  Fd held;
  int base = from;
  std::string up;
  int steps = 0;
  for (int i = 0; i < kMaxClimb; ++i) {
    const Identity here = identityOf(st);
    if (match(here)) return true;
    if (end && here == *end) return false;
    if (steps == kStepsPerHold) {
      auto next = platform::openLocate(base, up.c_str(), O_DIRECTORY);
      if (!next) {
        if (failed) *failed = next.error().code;
        return std::nullopt;
      }
      held = std::move(*next);
      base = held.Get();
      up.clear();
      steps = 0;
    }
    up += up.empty() ? ".." : "/..";
    ++steps;
    if (::fstatat(base, up.c_str(), &st, 0) != 0) {
      if (failed) *failed = errno;
      return std::nullopt;
    }
    if (identityOf(st) == here) return false;  // the top: ".." is the folder itself
  }
  return std::nullopt;
}

// climb from a folder held open.
template <typename Match>
std::optional<bool> climb(const Fd& from, const Match& match, const Identity* end = nullptr, int* failed = nullptr) {
  struct stat st;
  if (::fstat(from.Get(), &st) != 0) return std::nullopt;
  return climb(from.Get(), st, match, end, failed);
}

}  // namespace

base::Status KeepOut::keep(std::string_view folder, bool newPath) const {
  auto fd = platform::openLocate(AT_FDCWD, std::string(folder).c_str(), O_DIRECTORY);
  BASE_TRY(fd);
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return base::FailErrno("examine " + std::string(folder));
  const Identity id = identityOf(st);
  std::lock_guard lock(mu_);
  const State& now = *current();
  const bool known = std::ranges::find(now.ids, id) != now.ids.end();
  const bool pathKnown = std::ranges::find(now.paths, folder) != now.paths.end();
  if (known && (pathKnown || !newPath)) return {};
  auto next = std::make_unique<State>(now);
  if (!known) {
    next->ids.push_back(id);
    next->held.push_back(fd->Get());
    held_.push_back(std::move(*fd));
  }
  if (newPath && !pathKnown) next->paths.emplace_back(folder);
  states_.push_back(std::move(next));
  state_.store(states_.back().get(), std::memory_order_release);
  return {};
}

base::Status KeepOut::Add(std::string_view folder) { return keep(folder, true); }

void KeepOut::Renew(std::string_view folder) const {
  struct stat st;
  if (::stat(std::string(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const State& now = *current();
  if (std::ranges::find(now.ids, identityOf(st)) != now.ids.end()) return;
  (void)keep(folder, false);
}

bool KeepOut::Is(std::uint64_t device, std::uint64_t inode) const {
  const Identity id{device, inode};
  return std::ranges::find(current()->ids, id) != current()->ids.end();
}

bool KeepOut::Is(const Info& info) const { return Is(info.device, info.inode); }

base::Result<bool> KeepOut::holds(const State& s, int fd, const struct stat& st, const FolderId* clear,
                                  std::string_view real) const {
  const Identity self = identityOf(st);
  const auto kept = [&s](const Identity& id) { return std::ranges::find(s.ids, id) != s.ids.end(); };
  if (kept(self)) return true;
  if (clear && self == *clear) return false;
  // A folder climbs through its own "..", unless that cannot be searched: then, like any other
  // item, from the folder its path names. A place that cannot be told counts as inside.
  // Out of descriptors, the place is not known either: an error, never a verdict.
  int failed = 0;
  if (S_ISDIR(st.st_mode)) {
    if (auto inside = climb(fd, st, kept, clear, &failed)) return *inside;
    if (outOfDescriptors(failed)) return std::unexpected(descriptorsError(failed));
  }
  auto parent = parentByPath(fd, real);
  if (!parent) {
    if (outOfDescriptors(parent.error().code)) return std::unexpected(parent.error());
    return true;
  }
  auto inside = climb(*parent, kept, clear, &failed);
  if (!inside && outOfDescriptors(failed)) return std::unexpected(descriptorsError(failed));
  return inside.value_or(true);
}

base::Result<bool> KeepOut::Holds(int fd, const FolderId* clear, std::string_view real) const {
  const State& s = *current();
  if (s.ids.empty()) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  return holds(s, fd, st, clear, real);
}

base::Result<std::optional<FolderId>> KeepOut::Cleared(int folderFd, std::string_view real) const {
  for (const std::string& path : current()->paths) Renew(path);
  struct stat st;
  if (::fstat(folderFd, &st) != 0) return std::nullopt;
  const State& s = *current();
  if (!s.ids.empty()) {
    auto inside = holds(s, folderFd, st, nullptr, real);
    BASE_TRY(inside);
    if (*inside) return std::nullopt;
  }
  return identityOf(st);
}

bool KeepOut::Above(int folderFd) const {
  const State& s = *current();
  if (s.ids.empty()) return false;
  struct stat st;
  if (::fstat(folderFd, &st) != 0) return true;
  const Identity folder = identityOf(st);
  for (int h : s.held) {
    struct stat hst;
    if (::fstat(h, &hst) != 0) continue;
    if (climb(h, hst, [&](const Identity& id) { return id == folder; }).value_or(false)) return true;
  }
  return false;
}

}  // namespace paths
