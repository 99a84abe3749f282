#include "http/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/socket_sys.h"
#include "http/task.h"

namespace http::detail {

namespace net = boost::asio;

int PollMillis(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  return int(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

Stream::Wait Stream::AwaitData(SteadyClock::time_point deadline, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, PollMillis(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Timeout;
    if (fds[0].revents) return Wait::Data;
    if (fds[1].revents) return Wait::Woken;
    if (n == 0) return Wait::Timeout;
  }
}

bool Stream::WaitWritable() { return AwaitSocket(fd_, true, SteadyClock::now() + writeIdle_); }

template <class Move>
size_t Stream::readWith(Move move, error_code& ec) {
  for (;;) {
    ssize_t r = move();
    if (r > 0) return size_t(r);
    if (r == 0) {
      ec = net::error::eof;
      return 0;
    }
    const int code = SysErrno();
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) {
      ec.assign(code, boost::system::system_category());
      return 0;
    }
    if (!AwaitSocket(fd_, false, deadline_)) {
      ec = net::error::timed_out;
      return 0;
    }
  }
}

size_t Stream::readInto(char* p, size_t n, error_code& ec) {
  return readWith([&] { return ::recv(fd_, p, n, 0); }, ec);
}

size_t Stream::ReadToPipe(int pipeWrite, size_t n, error_code& ec) {
  ec = {};
  size_t got = readWith([&] { return sys::SocketToPipe(fd_, pipeWrite, n); }, ec);
  if (ec.category() == boost::system::system_category() &&
      (ec.value() == EINVAL || ec.value() == ENOSYS || ec.value() == EOPNOTSUPP)) {
    ec = net::error::operation_not_supported;
  }
  return got;
}

size_t Stream::writeVec(iovec* iov, int count, error_code& ec) {
  ec = {};
  if (count == 0) return 0;
  for (;;) {
    ssize_t n = sys::SendVec(fd_, iov, count);
    if (n >= 0) return size_t(n);
    const int code = SysErrno();
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) {
      ec.assign(code, boost::system::system_category());
      return 0;
    }
    if (!WaitWritable()) {
      ec = net::error::timed_out;
      return 0;
    }
  }
}

}  // namespace http::detail
