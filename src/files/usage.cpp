#include "files/usage.h"

#include <sys/statvfs.h>

#include "base/pathclean.h"
#include "paths/paths.h"
#include "paths/tree.h"

namespace server {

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

namespace {

// The counts of one part of a shared walk.
class CountPart : public paths::WalkPart {
 public:
  using Parts = paths::WalkParts<CountPart>;
  explicit CountPart(Parts& parts) : parts_(parts) {}

  paths::WalkStep Enter(const paths::WalkItem& it) override {
    if (parts_.SeenLate()) {
      c_.complete = false;
      return paths::WalkStep::Stop;
    }
    if (it.kind == paths::Kind::Folder) {
      ++c_.folders;
    } else if (auto info = it.Lstat()) {
      ++c_.files;
      c_.bytes += info->size;
    }
    if (parts_.PastDeadline()) {
      c_.complete = false;
      return paths::WalkStep::Stop;
    }
    return paths::WalkStep::Continue;
  }
  paths::WalkPart* Hand(const paths::WalkItem&) override { return &parts_.Add(parts_); }
  void Ended(const paths::WalkResult& walked) override {
    if (walked.cancelled || walked.stopped) c_.complete = false;
  }

  // The counts of this part and of every part handed out.
  Counted Sum() const {
    Counted sum = c_;
    for (const auto& p : parts_.All()) {
      sum.files += p.c_.files;
      sum.folders += p.c_.folders;
      sum.bytes += p.c_.bytes;
      sum.complete = sum.complete && p.c_.complete;
    }
    return sum;
  }

 private:
  Parts& parts_;
  Counted c_;
};

}  // namespace

Counted Usage::count(std::string_view folder, std::chrono::nanoseconds budget) const {
  const base::Time deadline = now() + budget;
  auto root = paths::Root::Open(folder, &ownState_);
  if (!root) return Counted{};
  auto start = paths::OpenDir(*root, "");
  if (!start) return Counted{};
  paths::WalkOptions opt{
      .hideAtTop = true, .hideTemp = true, .allKinds = false, .stop = stop, .late = [&] { return now() > deadline; }};
  CountPart::Parts parts(now, deadline);
  CountPart top(parts);
  auto walked = paths::WalkShared(*start, opt, paths::WalkersPerWalk(), top);
  Counted c = top.Sum();
  if (walked.cancelled || walked.stopped) c.complete = false;
  return c;
}

Counted Usage::countCached(std::string_view id, std::string_view path) {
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

void Usage::dropUsage() {
  // Counts still running stay: they finish, and are kept, for the requests waiting on them.
  std::lock_guard lock(usageMu_);
  std::erase_if(counts_, [](const auto& kv) { return kv.second->finished; });
}

}  // namespace server
