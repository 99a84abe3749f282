#include "paths/platform.h"

#include <fcntl.h>


namespace paths::platform {

base::Time modifiedTime(const struct stat& st) {
  // A file may carry a time beyond the years base::Time holds; it is held at their edge.
  const struct timespec ts = modifiedSpec(st);
  return base::ClampedTime(ts.tv_sec, ts.tv_nsec);
}

base::Status setBlocking(const Fd& fd) {
  int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return base::FailErrno("open for reading");
  return {};
}

}  // namespace paths::platform
