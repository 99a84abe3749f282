#include "server/conflict.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "http/mime.h"
#include "paths/paths.h"
#include "server/reply.h"

namespace server {

namespace {

// The characters no name may hold, the zero byte among them.
constexpr std::string_view kRefusedChars{"/\\:*?\"<>|\0", 10};

bool taken(const base::Error& e) { return e.Is(base::ErrKind::Exists); }

}  // namespace

Conflict conflictMode(std::string_view mode) {
  if (mode == "replace") return Conflict::Replace;
  if (mode == "keep_both") return Conflict::KeepBoth;
  return Conflict::Fail;
}

base::Result<std::string> validName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of(kRefusedChars) != std::string_view::npos) {
    return std::unexpected(badRequest(kMsgBadName));
  }
  if (base::EqualFold(trimmed, paths::kRecycleDir)) return std::unexpected(badRequest(kMsgKeptName));
  return std::string(trimmed);
}

base::Result<std::string> uniqueName(const paths::Dir& folder, std::string_view name) {
  const std::string_view ext = http::Extension(name);
  const std::string_view rest = name.substr(0, name.size() - ext.size());
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", rest, n, ext);
    auto there = folder.Lstat(candidate);
    if (there) continue;
    if (there.error().Is(base::ErrKind::NotFound)) return candidate;
    return std::unexpected(there.error());
  }
}

base::Result<std::string> target(const paths::Dir& folder, std::string_view name, Conflict mode) {
  auto there = folder.Lstat(name);
  if (!there) {
    if (there.error().Is(base::ErrKind::NotFound)) return std::string(name);
    return std::unexpected(there.error());
  }
  switch (mode) {
    case Conflict::Replace: return std::string(name);
    case Conflict::KeepBoth: return uniqueName(folder, name);
    case Conflict::Fail: break;
  }
  return base::FailSys(EEXIST, "create " + std::string(name));
}

namespace {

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

}  // namespace server
