#include "paths/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

namespace paths::platform {

namespace {

// Bytes moved per read when the kernel cannot copy by itself.
constexpr std::size_t kCopyBuffer = 256 * 1024;

}  // namespace

base::Time modifiedTime(const struct stat& st) {
  using namespace std::chrono;
  // A file may carry a time beyond the years base::Time holds (about 1678 to 2262); it is
  // held at the last whole second inside them instead of overflowing.
  constexpr std::int64_t kLimit = duration_cast<seconds>(base::Time::duration::max()).count() - 1;
  const struct timespec ts = modifiedSpec(st);
  const std::int64_t sec = std::clamp<std::int64_t>(ts.tv_sec, -kLimit, kLimit);
  return base::Time(seconds(sec) + nanoseconds(ts.tv_nsec));
}

base::Status copyByReading(int src, int dst, std::vector<char>& buffer) {
  if (buffer.empty()) buffer.resize(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(src, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read");
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst, buffer.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::FailErrno("write");
      }
      off += w;
    }
  }
}

base::Status setBlocking(const Fd& fd) {
  int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return base::FailErrno("open for reading");
  return {};
}

}  // namespace paths::platform
