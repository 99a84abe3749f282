// Search by name and the usage of a shared folder: the two requests that walk a whole tree.
// Both walk with the one tree walker of paths (no link entered, bounded descriptors, the
// service's stop) and end at a time budget on the service's clock; the usage count of a
// shared folder is shared by concurrent requests and kept a few minutes.
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>

#include "base/pathclean.h"
#include "base/unicode.h"
#include "paths/paths.h"
#include "paths/tree.h"
#include "server/entry.h"
#include "server/reply.h"
#include "server/server.h"

namespace server {

namespace json = base::json;

namespace {

// Results of a search without a valid limit, and the largest limit accepted.
constexpr std::size_t kDefaultLimit = 200;
constexpr std::size_t kMaxLimit = 1000;

std::size_t searchLimit(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);  // a decimal integer may carry its sign
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > static_cast<long long>(kMaxLimit)) {
    return kDefaultLimit;
  }
  return static_cast<std::size_t>(n);
}

// Whether the lower case of name contains needle (already lower case). Names of ASCII
// letters only, the common case, are lowered byte by byte into scratch; only the others go
// through Unicode lower case.
bool nameContains(std::string_view name, std::string_view needle, std::string& scratch) {
  scratch.assign(name);
  for (char& c : scratch) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      scratch = base::ToLower(name);
      break;
    }
    if (b >= 'A' && b <= 'Z') c = static_cast<char>(b + ('a' - 'A'));
  }
  return scratch.find(needle) != std::string::npos;
}

}  // namespace

Space driveSpace(std::string_view path) {
  struct statvfs st;
  if (::statvfs(std::string(path).c_str(), &st) != 0) return {};
  return Space{static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize),
               static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize)};
}

bool isDriveRoot(std::string_view path) {
  std::string clean = base::CleanPath(path);
  return clean.starts_with('/') && paths::DirName(clean) == clean;
}

void Server::search(http::Request& r, http::Response& w) {
  const std::string needle = base::ToLower(base::TrimSpace(r.Query("q")));
  if (needle.empty()) return failErr(w, badRequest("Type what to look for"));
  const std::size_t limit = searchLimit(r.Query("limit"));
  auto rel = paths::cleanRel(r.Query("path"));
  if (!rel) return failErr(w, rel.error());
  auto at = resolve(r, r.Query("root"), *rel);
  if (!at) return failErr(w, at.error());
  // The start is resolved like any place (a link inside the shared folder is followed to a
  // folder inside it); nothing below it is followed.
  auto start = paths::OpenDir(at->open, at->rel);
  // Below a file there is nothing to find.
  if (!start && start.error().code == ENOTDIR) return writeJSONText(w, 200, "{\"items\":[],\"truncated\":false}\n");
  if (!start) return failErr(w, start.error());

  const base::Time deadline = now() + kSearchBudget;
  std::vector<Entry> found;
  bool truncated = false;
  std::string scratch, id;
  paths::WalkOptions opt{.hideAtTop = at->rel.empty(), .allKinds = false, .stop = stop};
  auto walked = paths::WalkTree(*start, opt, [&](const paths::WalkItem& it) {
    if (nameContains(it.name, needle, scratch)) {
      if (auto info = it.Lstat()) {
        id = at->rel.empty() ? std::string(it.rel) : at->rel + "/" + std::string(it.rel);
        found.push_back(entryFor(mime_, std::move(id), std::string(it.name), *info));
      }
    }
    if (found.size() >= limit || now() > deadline) {
      truncated = true;
      return paths::WalkStep::Stop;
    }
    return paths::WalkStep::Continue;
  });
  if (walked.cancelled) truncated = true;

  std::string body = "{\"items\":[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) body += ',';
    AppendJSON(body, found[i]);
  }
  body += truncated ? "],\"truncated\":true}\n" : "],\"truncated\":false}\n";
  writeJSONText(w, 200, body);
}

Counted Server::count(std::string_view folder, std::chrono::nanoseconds budget) {
  Counted c;
  const base::Time deadline = now() + budget;
  auto root = paths::Root::Open(folder);
  if (!root) return c;
  auto start = paths::OpenDir(*root, "");
  if (!start) return c;
  paths::WalkOptions opt{.hideAtTop = true, .allKinds = false, .stop = stop};
  auto walked = paths::WalkTree(*start, opt, [&](const paths::WalkItem& it) {
    if (it.kind == paths::Kind::Folder) {
      ++c.folders;
    } else if (auto info = it.Lstat()) {
      ++c.files;
      c.bytes += info->size;
    }
    if (now() > deadline) {
      c.complete = false;
      return paths::WalkStep::Stop;
    }
    return paths::WalkStep::Continue;
  });
  if (walked.cancelled) c.complete = false;
  return c;
}

Counted Server::countCached(std::string_view id, std::string_view path) {
  std::shared_ptr<UsageEntry> entry;
  bool mine = false;
  {
    std::lock_guard lock(usageMu_);
    auto it = counts_.find(id);
    if (it != counts_.end() && (!it->second->finished || now() - it->second->at < kUsageCacheLife)) {
      entry = it->second;
    } else {
      entry = std::make_shared<UsageEntry>();
      counts_.insert_or_assign(std::string(id), entry);
      mine = true;
    }
  }
  if (!mine) {
    // Another request counts (or counted) this folder: its result, without holding the lock.
    if (usageHook_) usageHook_("wait");
    return entry->done.get();
  }
  if (usageHook_) usageHook_("walk");
  const Counted c = count(path, kUsageBudget);
  {
    std::lock_guard lock(usageMu_);
    entry->at = now();
    entry->finished = true;
    // An incomplete count is never served later; requests already waiting still get it.
    if (auto it = counts_.find(id); !c.complete && it != counts_.end() && it->second == entry) counts_.erase(it);
  }
  entry->result.set_value(c);
  return c;
}

void Server::usage(http::Request& r, http::Response& w) {
  auto root = rootFor(r, r.Query("root"));
  if (!root) return failErr(w, errNoRoot);
  const Space space = driveSpace(root->Path);
  json::object o;  // members in name order, as for a map
  if (isDriveRoot(root->Path)) {
    // A whole drive is never walked: its use comes from the volume alone.
    o["complete"] = space.total > 0;
    o["drive"] = true;
    o["files"] = 0;
    o["folders"] = 0;
    o["freeBytes"] = space.free;
    o["totalBytes"] = space.total;
    o["usedBytes"] = space.total - space.free;
  } else {
    const Counted c = countCached(root->ID, root->Path);
    o["complete"] = c.complete;
    o["files"] = c.files;
    o["folders"] = c.folders;
    o["freeBytes"] = space.free;
    o["totalBytes"] = space.total;
    o["usedBytes"] = c.bytes;
  }
  writeJSON(w, 200, o);
}

}  // namespace server
