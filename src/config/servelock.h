// One helper serves one settings file. Probing for a running helper and binding a port are two
// steps, so two starts at the same moment could both find nothing and both serve; the serving
// helper therefore holds an exclusive lock (flock on "<settings file>.serving", beside it) for
// its whole life, taken before it probes. One-shot commands never take it: they use only the
// settings store's own lock, so they keep working while a helper serves.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "paths/fd.h"

namespace config {

class ServeLock {
 public:
  // The lock file beside the settings file at settingsPath.
  static std::string PathFor(const std::string& settingsPath);
  // Takes the lock without waiting: the held lock, or none when another process holds it. An
  // error when the lock file cannot be opened or locked for another reason.
  static base::Result<std::optional<ServeLock>> TryTake(const std::string& settingsPath);

  ServeLock(ServeLock&&) = default;
  ServeLock& operator=(ServeLock&&) = default;
  // The lock ends with its descriptor (also when the process ends, however it ends). The
  // descriptor is closed on exec, so no process this one starts (a browser) keeps it.

 private:
  explicit ServeLock(paths::Fd fd) : fd_(std::move(fd)) {}
  paths::Fd fd_;
};

}  // namespace config
