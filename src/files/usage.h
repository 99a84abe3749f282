// Sizes of folders and volumes: the counts behind GET /v1/usage and the settings page's size
// request, and the volume statistics both show beside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "paths/keepout.h"

namespace server {

// Time budgets of the walks, on the service's clock, and the life of a finished usage count.
inline constexpr std::chrono::seconds kSearchBudget{8};
inline constexpr std::chrono::seconds kUsageBudget{15};
inline constexpr std::chrono::seconds kSizeCountBudget{10};  // the settings page's size request
inline constexpr std::chrono::seconds kUsageCacheLife{300};

// What a count of a folder found (`counted`). complete is false when the time budget ran out
// before the walk ended.
struct Counted {
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t bytes = 0;
  bool complete = true;
};

// One count in the usage cache (`usageEntry`): done gives the result once the count
// finished; at and finished are set under the cache's lock when it did.
struct UsageEntry {
  base::Time at{};
  bool finished = false;
  std::promise<Counted> result;
  std::shared_future<Counted> done = result.get_future().share();
};

// Free bytes (available to an unprivileged user) and total bytes of the volume that holds
// path; both 0 when the volume cannot be asked.
struct Space {
  std::int64_t free = 0;
  std::int64_t total = 0;
};
Space driveSpace(std::string_view path);

// Whether the cleaned path is its own parent folder (a drive's root: "/" here).
bool isDriveRoot(std::string_view path);

struct UsageDeps {
  const base::Clock& now;
  const std::stop_token& stop;  // requested when the service stops: a walk ends at once
  const paths::KeepOut& ownState;  // the helper's own folders, never counted
};

// The counts of folders, on the service's clock, and the cache of the usage counts of shared
// folders. Safe to use from many threads.
class Usage {
 public:
  explicit Usage(const UsageDeps& deps) : now(deps.now), stop(deps.stop), ownState_(deps.ownState) {}

  // Counts the files, folders and bytes below folder (an absolute path, a link to a folder
  // followed) within budget: folders and regular files only, hidden names at its top
  // skipped, nothing below it followed, the helper's own folders left out. A folder that
  // cannot be opened (one of those included) counts zero, complete.
  Counted count(std::string_view folder, std::chrono::nanoseconds budget) const;
  // count of the shared folder id at path, shared by concurrent callers and kept
  // kUsageCacheLife once complete.
  Counted countCached(std::string_view id, std::string_view path);
  // Forgets the finished counts (after a change); counts still running stay.
  void dropUsage();

 private:
  friend struct ServerTestAccess;

  const base::Clock& now;
  const std::stop_token& stop;
  const paths::KeepOut& ownState_;
  // usageMu_ guards counts_ and every entry's at and finished.
  std::mutex usageMu_;
  std::map<std::string, std::shared_ptr<UsageEntry>, std::less<>> counts_;
  // Told "walk" when countCached starts a count and "wait" when it waits for another's;
  // tests use it to count walks and to hold one while another request arrives.
  std::function<void(std::string_view)> usageHook_;
};

}  // namespace server
