#include "files/search.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "base/memory.h"
#include "base/unicode.h"
#include "core/reply.h"
#include "files/entry.h"
#include "paths/paths.h"
#include "paths/tree.h"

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

// One part of a search's shared walk: its matches and the parts handed out from it, in walk
// order.
// What one search looks for, shared by its parts.
struct SearchWanted {
  const http::MimeTable& mime;
  std::string_view needle;
  std::size_t limit;
  std::string_view top;  // the search's start relative to the shared folder
};

class SearchPart : public paths::WalkPart {
 public:
  using Parts = paths::WalkParts<SearchPart>;
  SearchPart(Parts& parts, const SearchWanted& want) : parts_(parts), want_(want) {}

  paths::WalkStep Enter(const paths::WalkItem& it) override {
    if (parts_.SeenLate()) return paths::WalkStep::Stop;
    if (nameContains(it.name, want_.needle, scratch_)) {
      if (auto info = it.Lstat()) {
        std::string id = want_.top.empty() ? std::string(it.rel) : std::string(want_.top) + "/" + std::string(it.rel);
        pieces_.push_back(Piece{entryFor(want_.mime, std::move(id), std::string(it.name), *info), nullptr});
        // Later entries of this part cannot be among the first limit results.
        if (++found_ >= want_.limit) {
          full_ = true;
          return paths::WalkStep::Stop;
        }
      }
    }
    if (parts_.PastDeadline()) return paths::WalkStep::Stop;
    return paths::WalkStep::Continue;
  }
  paths::WalkPart* Hand(const paths::WalkItem&) override {
    SearchPart* part = &parts_.Add(parts_, want_);
    pieces_.push_back(Piece{{}, part});
    return part;
  }
  void Ended(const paths::WalkResult& walked) override { cut_ = walked.cancelled || (walked.stopped && !full_); }

  // The first limit matches of the whole walk in walk order, up to the end of the first part
  // that was cut short (what lies after it was not searched in order). truncated: the limit was
  // reached or a part was cut.
  std::vector<Entry> Merge(bool& truncated) {
    std::vector<Entry> out;
    truncated = false;
    struct At {
      SearchPart* part;
      std::size_t next;
    };
    std::vector<At> stack{{this, 0}};
    while (!stack.empty()) {
      At& at = stack.back();
      if (at.next == at.part->pieces_.size()) {
        const bool cut = at.part->cut_;
        stack.pop_back();
        if (cut) {
          truncated = true;
          break;
        }
        continue;
      }
      Piece& p = at.part->pieces_[at.next++];
      if (p.part) {
        stack.push_back({p.part, 0});
        continue;
      }
      out.push_back(std::move(p.entry));
      if (out.size() >= want_.limit) {
        truncated = true;
        break;
      }
    }
    return out;
  }

 private:
  // A match, or the place of a part handed out.
  struct Piece {
    Entry entry;
    SearchPart* part;
  };
  Parts& parts_;
  const SearchWanted& want_;
  std::vector<Piece> pieces_;
  std::size_t found_ = 0;
  bool full_ = false;  // stopped at the limit of its own matches
  bool cut_ = false;   // ended early otherwise: the deadline or the stop token
  std::string scratch_;
};

}  // namespace

namespace files {

Search::Search(const SearchDeps& deps)
    : InFolders(deps.folders),
      now(deps.now),
      stop(deps.stop),
      usage_(deps.usage),
      turns_(kSearchWalksPerCore * std::max(1U, std::thread::hardware_concurrency())) {}

}  // namespace files

bool WalkTurns::Take(std::chrono::nanoseconds wait, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (free_ > 0 && waiting_.empty()) {
    --free_;
    return true;
  }
  Waiter me;
  waiting_.push_back(&me);
  const auto until = std::chrono::steady_clock::now() + wait;
  turned_.wait_until(lock, stop, until, [&] { return me.granted; });
  if (me.granted) {
    if (!stop.stop_requested()) return true;
    lock.unlock();
    Give();  // granted as the stop came: handed on
    return false;
  }
  std::erase(waiting_, &me);
  return false;
}

void WalkTurns::Give() {
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    waiting_.front()->granted = true;
    waiting_.pop_front();
  }
  turned_.notify_all();
}

std::size_t WalkTurns::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

namespace files {

base::Result<Found> Search::Find(const Caller& caller, std::string_view rootID, std::string_view path,
                                 std::string_view query, std::size_t limit) {
  const std::string needle = base::ToLower(base::TrimSpace(query));
  if (needle.empty()) return std::unexpected(badRequest("Type what to look for"));
  BASE_ASSIGN_OR_RETURN(const std::string rel, paths::cleanRel(path));
  BASE_ASSIGN_OR_RETURN(const Resolved at, resolve(caller, rootID, rel));
  // The start is resolved like any place (a link inside the shared folder is followed to a
  // folder inside it); nothing below it is followed.
  auto start = paths::OpenDir(at.open, at.rel);
  // Below a file, or a folder that is not there (the helper's own folders among them), there is
  // nothing to find.
  if (!start && (start.error().code == ENOTDIR || start.error().Is(base::ErrKind::NotFound))) return Found{};
  if (!start) return std::unexpected(start.error());

  const base::Time deadline = now() + kSearchBudget;
  // A search that finds no turn within its budget has run out of time before its walk began.
  if (!turns_.Take(deadline - now(), stop)) return Found{.items = {}, .truncated = true};
  struct Turn {
    WalkTurns& turns;
    ~Turn() {
      // What the walk held goes back to the system, not kept by the allocator for the next.
      base::ReleaseFreeMemory();
      turns.Give();
    }
  } turn{turns_};
  paths::WalkOptions opt{.hideAtTop = at.rel.empty(), .hideTemp = true, .allKinds = false, .stop = stop, .late = [&] {
                           return now() > deadline;
                         }};
  const SearchWanted want{mime_, needle, limit, at.rel};
  SearchPart::Parts parts(now, deadline);
  SearchPart top(parts, want);
  (void)paths::WalkShared(*start, opt, paths::WalkersPerWalk(), top);
  Found found;
  found.items = top.Merge(found.truncated);
  return found;
}

base::Result<UsageReport> Search::UsageOf(const Caller& caller, std::string_view rootID) {
  auto root = rootFor(caller, rootID);
  if (!root) return std::unexpected(errNoRoot);
  const Space space = driveSpace(root->Path);
  UsageReport u{.freeBytes = space.free, .totalBytes = space.total};
  if (isDriveRoot(root->Path)) {
    // A whole drive is never walked: its use comes from the volume alone.
    u.drive = true;
    u.complete = space.total > 0;
    u.usedBytes = space.total - space.free;
  } else {
    const Counted c = usage_.countCached(root->ID, root->Path);
    u.complete = c.complete;
    u.files = c.files;
    u.folders = c.folders;
    u.usedBytes = c.bytes;
  }
  return u;
}

}  // namespace files

void SearchArea::Register(Routes& routes) {
  routes.Add("GET", "/v1/search", Check::Token, [this](auto& r, auto& w) { search(r, w); });
  routes.Add("GET", "/v1/usage", Check::Token, [this](auto& r, auto& w) { usage(r, w); });
}

void SearchArea::search(http::Request& r, http::Response& w) {
  auto found = search_.Find(CallerOf(r), r.Query("root"), r.Query("path"), r.Query("q"), searchLimit(r.Query("limit")));
  if (!found) return failErr(w, found.error());
  std::string body = "{\"items\":[";
  for (std::size_t i = 0; i < found->items.size(); ++i) {
    if (i) body += ',';
    AppendJSON(body, found->items[i]);
  }
  body += found->truncated ? "],\"truncated\":true}\n" : "],\"truncated\":false}\n";
  writeJSONText(w, 200, body);
}

void SearchArea::usage(http::Request& r, http::Response& w) {
  auto u = search_.UsageOf(CallerOf(r), r.Query("root"));
  if (!u) return failErr(w, u.error());
  json::object o;  // members in name order, as for a map
  o["complete"] = u->complete;
  if (u->drive) o["drive"] = true;
  o["files"] = u->files;
  o["folders"] = u->folders;
  o["freeBytes"] = u->freeBytes;
  o["totalBytes"] = u->totalBytes;
  o["usedBytes"] = u->usedBytes;
  writeJSON(w, 200, o);
}

}  // namespace server
