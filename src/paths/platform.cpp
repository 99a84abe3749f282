#include "paths/platform.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

namespace paths::platform {

base::Time modifiedTime(const struct stat& st) {
  using namespace std::chrono;
  // A file may carry a time beyond the years base::Time holds (about 1678 to 2262); it is
  // held at the last whole second inside them instead of overflowing.
  constexpr std::int64_t kLimit = duration_cast<seconds>(base::Time::duration::max()).count() - 1;
  const struct timespec ts = modifiedSpec(st);
  const std::int64_t sec = std::clamp<std::int64_t>(ts.tv_sec, -kLimit, kLimit);
  return base::Time(seconds(sec) + nanoseconds(ts.tv_nsec));
}

base::Status setBlocking(const Fd& fd) {
  int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return base::FailErrno("open for reading");
  return {};
}

}  // namespace paths::platform
