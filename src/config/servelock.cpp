#include "config/servelock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace config {

namespace {

constexpr mode_t kLockMode = 0600;

}  // namespace

std::string ServeLock::PathFor(const std::string& settingsPath) { return settingsPath + ".serving"; }

base::Result<std::optional<ServeLock>> ServeLock::TryTake(const std::string& settingsPath) {
  const std::string path = PathFor(settingsPath);
  paths::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockMode));
  if (!fd.Valid()) return base::FailErrno("open " + path);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<ServeLock>();
    if (errno != EINTR) return base::FailErrno("lock " + path);
  }
  return std::optional<ServeLock>(ServeLock(std::move(fd)));
}

}  // namespace config
