// The update check (UpdateTask): a small JSON manifest on the download server names
// the newest version and a download address per platform; a version newer than the running one
// is kept for the settings page. Nothing is downloaded or installed here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace server {

// The newest version the update check found: what the settings page offers to download.
// Never changed once stored; a newer check replaces it whole.
struct UpdateInfo {
  std::string version;
  std::string url;
};

// The newest version known to the update check, or none (also while no check runs). Safe to
// use from many threads.
class LatestUpdate {
 public:
  std::shared_ptr<const UpdateInfo> Get() const {
    std::lock_guard lock(mu_);
    return latest_;
  }
  void Set(std::shared_ptr<const UpdateInfo> latest) {
    std::lock_guard lock(mu_);
    latest_ = std::move(latest);
  }

 private:
  // mu_ guards latest_, which a check replaces whole.
  mutable std::mutex mu_;
  std::shared_ptr<const UpdateInfo> latest_;
};

// Total time of one manifest request.
inline constexpr std::chrono::seconds kUpdateTimeout{20};
// The longest manifest read; a longer one fails the check.
inline constexpr std::size_t kMaxManifest = 65'536;
// The wait after each check, successful or not.
inline constexpr std::chrono::hours kUpdatePeriod{12};
// The manifest's key for this platform's download.
#ifdef __APPLE__
inline constexpr std::string_view kUpdatePlatform = "macos";
#else
inline constexpr std::string_view kUpdatePlatform = "linux";
#endif

// One check: GET manifestURL; status 200, a body of at most kMaxManifest bytes whose first JSON
// value has a "version" and, under "files", an address for platform; that address made absolute
// (see AbsoluteDownload). Any other outcome is an error ("bad request" for a wrong status, no
// version or no address).
base::Result<UpdateInfo> FetchUpdate(std::stop_token stop, const http::Client& client, std::string_view manifestURL,
                                     std::string_view platform);

// A download address that begins with "https://" as it is; anything else (an "http://"
// address included) appended to the manifest's address cut after its last "/".
std::string AbsoluteDownload(std::string_view manifestURL, std::string_view address);

// The three numbers of "[v]N.N.N", each a non-negative decimal whole number within 64 bits
// (an optional leading "+" allowed); none for any other form.
std::optional<std::array<std::int64_t, 3>> VersionParts(std::string_view v);

// Whether candidate is a later version than running; false when either has no version form.
bool NewerVersion(std::string_view candidate, std::string_view running);

struct UpdateTaskDeps {
  const std::string& version;  // the running version
  LatestUpdate& latest;        // where a newer version found is kept
};

// The update check task: a check at once, then one every kUpdatePeriod; each success replaces
// what latest holds, a failure keeps it.
class UpdateTask {
 public:
  explicit UpdateTask(const UpdateTaskDeps& deps) : version_(deps.version), latest_(deps.latest) {}
  // Returns as soon as stop is requested.
  void Run(std::stop_token stop, std::string manifestURL, std::string platform);
  // The wait between checks, with KeysTask::pause's meaning. Tests replace it.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> pause;

 private:
  const std::string& version_;
  LatestUpdate& latest_;
};

}  // namespace server
