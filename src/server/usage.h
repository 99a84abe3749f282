// Sizes of folders and volumes: the counts behind GET /v1/usage and the settings page's size
// request, and the volume statistics both show beside them.
#pragma once

#include <cstdint>
#include <string_view>

namespace server {

// What a count of a folder found (`counted`). complete is false when the time budget ran out
// before the walk ended.
struct Counted {
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t bytes = 0;
  bool complete = true;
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
