#include "http/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <vector>

#if defined(__linux__)
#include <sys/epoll.h>
#endif

namespace http::detail {

namespace {

// The first few connections take records Asio makes one at a time (a process that never has
// more keeps only these); past them records come in blocks of this many (about 11 KB).
constexpr size_t kOwnRecords = 4;
constexpr size_t kBlock = 64;

#if defined(__linux__)
// A descriptor that epoll refuses as one that never waits (EPERM), which Asio registers
// without telling epoll: /dev/null. Checked first, because a registration that fails keeps
// its record out of the pool for good. -1 when there is none.
int unwatchedDescriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  const bool refused = ep >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EPERM;
  if (ep >= 0) ::close(ep);
  if (refused) return fd;
  ::close(fd);
  return -1;
}
#endif

}  // namespace

void DescriptorRecords::Reserve(boost::asio::io_context& io, size_t registered) {
#if defined(__linux__)
  if (!usable_ || registered <= kOwnRecords + made_) return;
  usable_ = false;
  int fd = unwatchedDescriptor();
  if (fd < 0) return;
  {
    // The descriptors first, so that the records are made one right after another.
    const size_t count = std::max(kBlock, made_);
    std::vector<boost::asio::posix::stream_descriptor> block;
    block.reserve(count);
    for (size_t i = 0; i < count; i++) block.emplace_back(io);
    size_t assigned = 0;
    for (auto& d : block) {
      boost::system::error_code ec;
      d.assign(fd, ec);
      if (ec) break;
      assigned++;
    }
    // Released, not closed: the descriptor is one, and stays this function's to close.
    for (auto& d : block) (void)d.release();
    made_ += assigned;
    usable_ = assigned == count;
  }
  ::close(fd);
#else
  (void)io;
  (void)registered;
#endif
}

}  // namespace http::detail
