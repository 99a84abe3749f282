// The engine's view of a connection's socket: a non-blocking socket seen as Beast's
// synchronous stream, with read deadlines and bounded waits for a client that stops reading.
// Private to the engine (src/http).
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "http/task.h"

namespace http::detail {

// Milliseconds left until deadline, for poll(2): -1 (wait without end) when there is none,
// 0 once it has passed.
int PollMillis(std::optional<SteadyClock::time_point> deadline);

// A non-blocking socket seen as Beast's synchronous stream: reads wait until an optional
// deadline, writes for at most the write idle time. On a request's task a wait gives the
// thread back to the event loop (AwaitSocket); elsewhere it waits in poll(2).
class Stream {
 public:
  using error_code = boost::system::error_code;

  Stream(int fd, std::chrono::milliseconds writeIdle) : fd_(fd), writeIdle_(writeIdle) {}

  void SetReadDeadline(std::optional<SteadyClock::time_point> d) { deadline_ = d; }
  // The longest a write waits for the client to take more bytes; 0: a write that would wait
  // fails at once.
  void SetWriteIdle(std::chrono::milliseconds idle) { writeIdle_ = idle; }

  enum class Wait { Data, Timeout, Woken };
  // Waits until the socket is readable, deadline passes, or wakeFd becomes readable. Data
  // wins over a wake-up, so a request that has arrived is served.
  Wait AwaitData(SteadyClock::time_point deadline, int wakeFd);

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    namespace net = boost::asio;
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) return readInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    return orThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    namespace net = boost::asio;
    iovec iov[kMaxPieces];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < kMaxPieces;
         ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    return writeVec(iov, count, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return orThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

  // Moves up to n bytes from the socket into the empty pipe pipeWrite inside the kernel, waiting
  // for them until the read deadline as read_some does. operation_not_supported when this
  // platform or socket cannot, with nothing moved.
  size_t ReadToPipe(int pipeWrite, size_t n, error_code& ec);

  // Waits until the socket takes more bytes, for at most the idle time: false when a client
  // that stopped reading let it pass. A socket that is shut down wakes it.
  bool WaitWritable();

 private:
  // Buffers one write hands to the kernel at most; the rest go in the next write.
  static constexpr int kMaxPieces = 16;

  template <class Op>
  static size_t orThrow(Op op) {
    error_code ec;
    size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  size_t readInto(char* p, size_t n, error_code& ec);
  // Runs move (ssize_t(), like recv) until it gives bytes, the end, an error or the read
  // deadline passes.
  template <class Move>
  size_t readWith(Move move, error_code& ec);
  size_t writeVec(iovec* iov, int count, error_code& ec);

  int fd_;
  std::chrono::milliseconds writeIdle_;
  std::optional<SteadyClock::time_point> deadline_;
};

// Bytes Discard reads at a time.
inline constexpr size_t kDiscardPiece = 4096;

// Reads and drops what read (base::Result<size_t>(char* buf, size_t n), 0 at the end) gives
// until it gives 0, fails, or more than limit bytes have been dropped. True when the end came
// within the limit.
template <class Read>
bool Discard(Read&& read, uint64_t limit) {
  char sink[kDiscardPiece];
  uint64_t total = 0;
  for (;;) {
    base::Result<size_t> n = read(sink, sizeof sink);
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
    if (total > limit) return false;
  }
}

}  // namespace http::detail
