// Sizes of folders and volumes: the counts behind GET /v1/usage and the settings page's size
// request, and the volume statistics both show beside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <string_view>

#include "base/timefmt.h"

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

}  // namespace server
