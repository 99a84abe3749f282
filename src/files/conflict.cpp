#include "files/conflict.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/reply.h"
#include "http/mime.h"
#include "paths/paths.h"

namespace server {

namespace {

// The characters no name may hold, the zero byte among them.
constexpr std::string_view kRefusedChars{"/\\:*?\"<>|\0", 10};

}  // namespace

Conflict conflictMode(std::string_view mode) {
  if (mode == "replace") return Conflict::Replace;
  if (mode == "keep_both") return Conflict::KeepBoth;
  return Conflict::Fail;
}

base::Result<std::string> validName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of(kRefusedChars) != std::string_view::npos || !base::ValidUTF8(trimmed)) {
    return std::unexpected(badRequest(kMsgBadName));
  }
  if (base::EqualFold(trimmed, paths::kRecycleDir) || paths::IsTempName(trimmed)) {
    return std::unexpected(badRequest(kMsgKeptName));
  }
  return std::string(trimmed);
}

base::Status keepableName(std::string_view name) {
  auto comps = paths::Clean(name);
  if (comps && comps->size() == 1 && comps->front() == name) return {};
  if (paths::IsTempName(name)) return std::unexpected(badRequest(kMsgKeptName));
  return std::unexpected(badRequest(kMsgBadName));
}

bool keptName(std::string_view folderRel, std::string_view name) {
  return folderRel.empty() && base::EqualFold(name, paths::kRecycleDir);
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

}  // namespace server
