#include "paths/platform.h"
#include "paths/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace paths::platform {

namespace {

// Bytes moved per read when the kernel cannot copy by itself.
constexpr std::size_t kCopyBuffer = 256 * 1024;

}  // namespace

base::Time modifiedTime(const struct stat& st) {
  // A file may carry a time beyond the years base::Time holds; it is held at their edge.
  const struct timespec ts = modifiedSpec(st);
  return base::ClampedTime(ts.tv_sec, ts.tv_nsec);
}

base::Status writeAll(int dst, const char* data, std::size_t size) {
  for (std::size_t off = 0; off < size;) {
    ssize_t w = sys::write(dst, data + off, size - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write");
    }
    off += static_cast<std::size_t>(w);
  }
  return {};
}

base::Status copyByReading(int src, int dst, std::vector<char>& buffer) {
  if (buffer.empty()) buffer.resize(kCopyBuffer);
  for (;;) {
    ssize_t n = sys::read(src, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read");
    }
    if (n == 0) return {};
    BASE_TRY(writeAll(dst, buffer.data(), static_cast<std::size_t>(n)));
  }
}

base::Status pipeByReading(int pipeRead, int dst, std::size_t count, std::vector<char>& buffer) {
  if (buffer.empty()) buffer.resize(kCopyBuffer);
  while (count > 0) {
    ssize_t n = sys::read(pipeRead, buffer.data(), std::min(buffer.size(), count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read");
    }
    if (n == 0) return base::Fail("read: the pipe ended early");
    BASE_TRY(writeAll(dst, buffer.data(), static_cast<std::size_t>(n)));
    count -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Status setBlocking(const Fd& fd) {
  int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return base::FailErrno("open for reading");
  return {};
}

}  // namespace paths::platform
