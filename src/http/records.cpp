#include "http/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <sys/epoll.h>
#endif

namespace http::detail {

namespace {

// The first few connections take records Asio makes one at a time (a process that never has
// more keeps only these); past them records come in blocks, of kBlock at first (about
// 11 KB) and then of as many as were made before, so a burst of 1,000 takes five.
constexpr size_t kOwnRecords = 4;

#if defined(__linux__)
constexpr size_t kBlock = 64;

// Whether epoll refuses fd as one that never waits (EPERM), so that Asio registers it without
// telling epoll; nullopt when that cannot be found out now (no descriptor free). Checked
// first, because a registration that fails keeps its record out of the pool for good.
std::optional<bool> refusedByEpoll(int fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return std::nullopt;
  epoll_event ev{};
  ev.events = EPOLLIN;
  const bool refused = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EPERM;
  ::close(ep);
  return refused;
}
#endif

}  // namespace

void DescriptorRecords::Reserve(boost::asio::io_context& io, size_t registered) {
  if (blocks_ == Blocks::Unusable || registered <= kOwnRecords + made_) return;
#if defined(__linux__)
  // /dev/null. Out of descriptors, the next connection tries again.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (blocks_ == Blocks::Unchecked) {
    const std::optional<bool> refused = refusedByEpoll(fd);
    if (!refused || !*refused) {
      if (refused) blocks_ = Blocks::Unusable;  // epoll watches it here: records come one by one
      ::close(fd);
      return;
    }
    blocks_ = Blocks::Usable;
  }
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
    if (assigned != count) blocks_ = Blocks::Unusable;
  }
  ::close(fd);
#else
  // kqueue watches any descriptor it is given, so one cannot stand for many: records come
  // one by one.
  (void)io;
  blocks_ = Blocks::Unusable;
#endif
}

}  // namespace http::detail
