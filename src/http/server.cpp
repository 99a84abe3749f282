#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/log.h"
#include "base/timefmt.h"
#include "http/date.h"
#include "http/socket_sys.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Reply bytes held back before the header goes out: a reply that ends within them is sent
// in one write with a Content-Length instead of chunked.
constexpr size_t kReplyBuffer = 4096;
// An unread request body up to this size is read and dropped so the connection can serve
// the next request; a larger one closes the connection instead.
constexpr uint64_t kMaxDrain = 256 * 1024;
// Read buffer while a handler reads a body in large pieces; kept between requests up to
// kKeptReadBuffer.
constexpr size_t kBodyReadBuffer = 64 * 1024;
constexpr size_t kKeptReadBuffer = 16 * 1024;
// Most bytes the read buffer holds: a header of kMaxHeaderBytes and one read past it. Beast
// bounds only the header itself; a chunk line or trailer section that needs more than this
// fails the body instead of growing the buffer without end.
constexpr size_t kMaxReadBuffer = kMaxHeaderBytes + kBodyReadBuffer;
// Longest field name or value Beast can store in a header (it keeps lengths in 16 bits with
// two bytes of its own); a request field beyond it answers 431, a reply field beyond it 500.
constexpr size_t kMaxFieldBytes = 65533;
// When the connection closes with request bytes unread, it waits this long for the client
// to see the reply before the close turns into a reset.
constexpr auto kLingerTime = 500ms;
// Accept failures that may pass (out of descriptors or memory) are retried after a pause
// that doubles up to this.
constexpr auto kMaxAcceptPause = 1000ms;
// After a burst of at least this many connections, the memory it freed is handed back to the
// system once three quarters of them have ended; and whenever the last connection ends (large
// replies, such as long listings, leave freed memory with the allocator too), at most once
// per kTrimInterval.
constexpr size_t kTrimAfterPeak = 32;
constexpr auto kTrimInterval = 1s;
// How often the accept loop joins ended connection threads and frees their stacks while any
// wait for it.
constexpr auto kReapInterval = 100ms;
// AddressSanitizer's red zones make every frame larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif

int pollMillis(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  return int(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::string_view("\"(),/:;<=>?@[\\]{}").contains(char(c));
  });
}

// Whether the Transfer-Encoding values name exactly one coding, chunked.
bool onlyChunked(const std::vector<std::string_view>& values) {
  int codings = 0;
  for (const auto& v : values) {
    for (auto part : bhttp::token_list(v)) {
      if (!beast::iequals(part, "chunked")) return false;
      codings++;
    }
  }
  return codings == 1;
}

bool containsToken(std::string_view list, std::string_view token) {
  for (auto part : bhttp::token_list(list)) {
    if (beast::iequals(part, token)) return true;
  }
  return false;
}

// A non-blocking socket seen as Beast's synchronous stream: reads wait with poll(2) until an
// optional deadline, writes wait without one.
class Stream {
 public:
  Stream(int fd, std::chrono::milliseconds writeIdle) : fd_(fd), writeIdle_(writeIdle) {}

  void SetReadDeadline(std::optional<SteadyClock::time_point> d) { deadline_ = d; }

  enum class Wait { Data, Timeout, Woken };
  // Waits until the socket is readable, deadline passes, or wakeFd becomes readable. Data
  // wins over a wake-up, so a request that has arrived is served.
  Wait AwaitData(SteadyClock::time_point deadline, int wakeFd) {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(fds, 2, pollMillis(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Wait::Timeout;
      if (fds[0].revents) return Wait::Data;
      if (fds[1].revents) return Wait::Woken;
      if (n == 0) return Wait::Timeout;
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) return readInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    for (;;) {
      ssize_t n = sys::SendVec(fd_, iov, count);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!WaitWritable()) {
        ec = net::error::timed_out;
        return 0;
      }
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until the socket takes more bytes, for at most the idle time: false when a client
  // that stopped reading let it pass. A socket that is shut down wakes it.
  bool WaitWritable() {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      int n = ::poll(&p, 1, int(writeIdle_.count()));
      if (n < 0 && errno == EINTR) continue;
      return n != 0;
    }
  }

 private:
  size_t readInto(char* p, size_t n, error_code& ec) {
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) return size_t(r);
      if (r == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      pollfd pfd{fd_, POLLIN, 0};
      int rc = ::poll(&pfd, 1, pollMillis(deadline_));
      if (rc == 0) {
        ec = net::error::timed_out;
        return 0;
      }
    }
  }

  int fd_;
  std::chrono::milliseconds writeIdle_;
  std::optional<SteadyClock::time_point> deadline_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

}  // namespace

namespace detail {

struct Conn;

// A connection thread on a stack of its own. The C library keeps the stacks of ended threads
// it made for reuse, with every page a request once touched; a stack made here is unmapped
// whole once its thread has been joined.
struct Thread {
  pthread_t id{};
  void* stack = nullptr;  // the mapping, guard page included
  size_t size = 0;

  // A stack of stackSize bytes above a guard page.
  static base::Result<Thread> Make(size_t stackSize) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    Thread t;
    t.size = (std::max<size_t>(stackSize, PTHREAD_STACK_MIN) + 2 * page - 1) / page * page;
    t.stack = ::mmap(nullptr, t.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (t.stack == MAP_FAILED) return base::FailErrno("mmap a connection stack");
    if (::mprotect(t.stack, page, PROT_NONE) != 0) {
      int code = errno;
      ::munmap(t.stack, t.size);
      return base::FailSys(code, "guard a connection stack");
    }
    return t;
  }
  // Runs fn(arg) on the stack; on failure the stack is freed. The thread learns its own id
  // from pthread_self, since id may be written only after it has started.
  base::Status Run(void* (*fn)(void*), void* arg) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstack(&attr, static_cast<char*>(stack) + page, size - page);
    if (rc == 0) rc = pthread_create(&id, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc == 0) return {};
    ::munmap(stack, size);
    return base::FailSys(rc, "start a connection thread");
  }
  // Waits for the thread to end and frees its stack.
  void Join() {
    pthread_join(id, nullptr);
    ::munmap(stack, size);
  }
};

struct Core {
  Core(Handler h, ServerOptions o) : handler(std::move(h)), opt(o) {
    int fds[2];
    if (::pipe(fds) == 0) {
      for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      wakeRead = fds[0];
      wakeWrite = fds[1];
    } else {
      pipeError = errno;
    }
  }
  ~Core() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  const Handler handler;
  const ServerOptions opt;
  // Readable from the first Shutdown on, and never drained: every wait that includes it
  // wakes at once from then on.
  int wakeRead = -1, wakeWrite = -1;
  int pipeError = 0;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;               // a Serve call holds the listener open
  std::unordered_set<Conn*> conns;    // live connections; their sockets are closed under mu
  size_t peak = 0;                    // most live connections since memory was last trimmed
  std::chrono::steady_clock::time_point trimmedAt{};  // when memory was last trimmed
  std::vector<Thread> ended;          // threads whose connection is over, to be joined
};

// One connection, owned by its thread.
struct Conn {
  Conn(std::shared_ptr<Core> k, int socket, std::string remote)
      : core(std::move(k)), fd(socket), remoteAddr(std::move(remote)), stream(socket, core->opt.idleTimeout) {}

  std::shared_ptr<Core> core;
  int fd;  // -1 once closed; changed only under core->mu
  std::string remoteAddr;
  Thread thread;  // its stack, made before the thread starts
  Stream stream;
  beast::flat_buffer buf{kMaxReadBuffer};
  std::optional<Parser> parser;
  bool expectContinue = false;
  bool continueSent = false;
  bool bodyFailed = false;
  bool replyStarted = false;  // reply bytes have gone out for the current request
};

}  // namespace detail

namespace {

using detail::Conn;
using detail::Core;
using detail::Thread;

// Writes a complete reply that the engine makes itself (bad requests and the like).
void writeSimple(Conn& c, int status, std::string_view text) {
  c.replyStarted = true;
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(unsigned(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  error_code ec;
  bhttp::write(c.stream, res, ec);
}

void appendHeader(bhttp::response<bhttp::empty_body>& msg, std::string& out) {
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer b(*it);
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

// One body read into the buffer the parser points at. Beast throws when a trailer field is
// larger than it can store: false then, and the body is lost.
bool readBodySome(Conn& c, error_code& ec) {
  try {
    bhttp::read_some(c.stream, c.buf, *c.parser, ec);
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    Parser& p = *c_.parser;
    if (n == 0 || p.is_done()) return 0;
    if (c_.bodyFailed) return base::Fail("read body: the body could not be read before", base::ErrKind::BadRequest);
    if (c_.expectContinue && !c_.continueSent && !c_.replyStarted) {
      // The client waits for this go-ahead before it sends the body.
      c_.continueSent = true;
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      error_code ec;
      bhttp::write(c_.stream, cont, ec);
      if (ec) return fail(ec);
    }
    if (n >= 4096 && c_.buf.capacity() < kBodyReadBuffer) c_.buf.reserve(kBodyReadBuffer);
    p.eager(true);
    for (;;) {
      // A body may take as long as it needs while it moves; one that stalls is cut.
      c_.stream.SetReadDeadline(SteadyClock::now() + c_.core->opt.idleTimeout);
      p.get().body().data = out;
      p.get().body().size = n;
      error_code ec;
      if (!readBodySome(c_, ec)) {
        p.get().body().data = nullptr;
        c_.bodyFailed = true;
        return base::Fail("read body: a trailer field is too large");
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - p.get().body().size;
      p.get().body().data = nullptr;
      if (ec) return fail(ec);
      if (got > 0 || p.is_done()) return got;
    }
  }

 private:
  std::unexpected<base::Error> fail(const error_code& ec) {
    c_.bodyFailed = true;
    return base::Fail("read body: " + ec.message(), base::ErrKind::BadRequest);
  }
  Conn& c_;
};

// The reply of one request on a connection. Small replies are held back and sent in one
// write with a Content-Length; larger ones go out as they are written, with the handler's
// Content-Length or chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
class ConnResponse final : public Response {
 public:
  ConnResponse(Conn& c, bool head, unsigned version, bool keepAlive)
      : c_(c), head_(head), version_(version), keepAlive_(keepAlive) {}

  Headers& Header() override { return header_; }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  bool HeadOnly() const override { return head_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      base::Logf("http: invalid status code {}", status);
      status = 500;
    }
    status_ = status;
    std::string_view cl = header_.Get("Content-Length");
    int64_t v = -1;
    auto [end, err] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (!cl.empty() && err == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }

  base::Status Write(std::string_view data) override {
    if (auto st = beginBody(data.size()); !st || head_ || data.empty()) return st;
    if (!c_.replyStarted) {
      if (pending_.size() + data.size() <= kReplyBuffer) {
        pending_.append(data);
        return {};
      }
      return flush(false, data);
    }
    return sendBody(data);
  }

  base::Status SendFile(int fd, off_t offset, uint64_t count) override {
    if (auto st = beginBody(count); !st || head_ || count == 0) return st;
    if (!c_.replyStarted) {
      if (auto st = flush(false, {}); !st) return st;
    }
    if (framing_ == Framing::Chunked) {
      if (auto st = send(bhttp::chunk_header(count)); !st) return st;
    }
    if (auto st = sendFileBytes(fd, offset, count); !st) return st;
    if (framing_ == Framing::Chunked) return send(bhttp::chunk_crlf());
    return {};
  }

  // Completes the reply after the handler returned. True when the connection may serve
  // another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!c_.replyStarted) {
      (void)flush(true, {});
    } else if (framing_ == Framing::Chunked && !failed_) {
      (void)send(bhttp::make_chunk_last());
    }
    if (failed_) return false;
    if (declared_ >= 0 && !head_ && bodyAllowed(status_) && written_ < uint64_t(declared_)) {
      return false;  // the client waits for bytes that will never come
    }
    return keepAlive_;
  }

  // After a handler failed: when nothing has gone out, the reply becomes a plain 500.
  void Abandon() {
    keepAlive_ = false;
    if (c_.replyStarted) {
      failed_ = true;  // no closing chunk: the client must see the reply cut short
      return;
    }
    header_ = Headers();
    pending_.clear();
    status_ = 0;
    declared_ = -1;
    written_ = 0;
    PlainText(*this, 500, "Internal Server Error\n");
  }

  bool Started() const { return c_.replyStarted; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  base::Status beginBody(uint64_t n) {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return std::unexpected(error_);
    if (!bodyAllowed(status_)) {
      return base::Fail("http: request method or response status code does not allow body");
    }
    if (declared_ >= 0 && written_ + n > uint64_t(declared_)) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    written_ += n;
    return {};
  }

  // Sends the header, the held-back bytes and then more. final: the handler has returned,
  // so the held-back bytes are the whole body.
  base::Status flush(bool final, std::string_view more) {
    base::Status refused;
    if (auto name = oversizedField(); !name.empty()) {
      base::Logf("http: the reply's {} field is too large to send; answering 500", name);
      header_ = Headers();
      header_.Set("Content-Type", "text/plain; charset=utf-8");
      status_ = 500;
      declared_ = -1;
      pending_ = "Internal Server Error\n";
      written_ = pending_.size();
      keepAlive_ = false;
      if (!final) refused = failWith(base::Fail("http: a reply header field is too large"));
      final = true;
      more = {};
    }
    bhttp::response<bhttp::empty_body> msg;
    msg.version(version_);
    msg.result(unsigned(status_));
    if (bhttp::obsolete_reason(msg.result()) == "<unknown-status>") {
      msg.reason(fmt::format("status code {}", status_));
    }
    for (const auto& f : header_.All()) {
      if (!validFieldName(f.name) || beast::iequals(f.name, "Content-Length") ||
          beast::iequals(f.name, "Transfer-Encoding")) {
        continue;
      }
      if (beast::iequals(f.name, "Connection")) {
        if (containsToken(f.value, "close")) keepAlive_ = false;
        continue;
      }
      std::string value = f.value;
      std::ranges::replace_if(value, [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
      msg.insert(f.name, value);
    }
    if (!header_.Has("Date")) msg.set(bhttp::field::date, FormatHTTPDate(base::Now()));
    if (status_ == 304) msg.erase(bhttp::field::content_type);

    if (!bodyAllowed(status_)) {
      framing_ = Framing::None;
    } else if (head_) {
      framing_ = Framing::None;
      if (declared_ >= 0) {
        msg.content_length(uint64_t(declared_));
      } else if (final && written_ > 0) {
        msg.content_length(written_);
      }
    } else if (declared_ >= 0) {
      framing_ = Framing::Length;
      msg.content_length(uint64_t(declared_));
    } else if (final) {
      framing_ = Framing::Length;
      msg.content_length(pending_.size());
    } else if (version_ >= 11) {
      framing_ = Framing::Chunked;
      msg.chunked(true);
    } else {
      framing_ = Framing::UntilClose;
      keepAlive_ = false;
    }
    if (c_.core->closing.load()) keepAlive_ = false;
    msg.keep_alive(keepAlive_);

    std::string head;
    appendHeader(msg, head);
    c_.replyStarted = true;
    const bool sendBytes = framing_ != Framing::None && (!pending_.empty() || !more.empty());
    base::Status st;
    if (!sendBytes) {
      st = send(net::buffer(head));
    } else if (framing_ == Framing::Chunked) {
      st = send(beast::buffers_cat(
          net::buffer(head), bhttp::make_chunk(beast::buffers_cat(net::buffer(pending_), net::buffer(more)))));
    } else {
      st = send(beast::buffers_cat(net::buffer(head), net::buffer(pending_), net::buffer(more)));
    }
    pending_.clear();
    pending_.shrink_to_fit();
    if (!refused) return refused;
    return st;
  }

  // The name of a field Beast could not store, or "" when all fit.
  std::string oversizedField() const {
    for (const auto& f : header_.All()) {
      if (f.name.size() > kMaxFieldBytes || f.value.size() > kMaxFieldBytes) return f.name.substr(0, 64);
    }
    return "";
  }

  base::Status sendBody(std::string_view data) {
    if (framing_ == Framing::Chunked) return send(bhttp::make_chunk(net::buffer(data)));
    return send(net::buffer(data));
  }

  template <class Buffers>
  base::Status send(const Buffers& buffers) {
    error_code ec;
    net::write(c_.stream, buffers, ec);
    if (ec) return failWith(base::Fail("write reply: " + ec.message()));
    return {};
  }

  base::Status sendFileBytes(int fd, off_t offset, uint64_t count) {
    while (count > 0) {
      ssize_t n = sys::SendFileSome(c_.fd, fd, &offset, count);
      if (n > 0) {
        count -= uint64_t(n);
        continue;
      }
      if (n == 0) return failWith(base::Fail("sendfile: the file ended before the region did"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!c_.stream.WaitWritable()) return failWith(base::Fail("sendfile: the client stopped reading"));
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return copyFile(fd, offset, count);
      return failWith(base::FailErrno("sendfile"));
    }
    return {};
  }

  // For files the kernel cannot send directly (pipes, some file systems).
  base::Status copyFile(int fd, off_t offset, uint64_t count) {
    auto chunk = std::make_unique<char[]>(kBodyReadBuffer);
    while (count > 0) {
      ssize_t n = ::pread(fd, chunk.get(), std::min<uint64_t>(count, kBodyReadBuffer), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failWith(base::FailErrno("sendfile: read"));
      if (n == 0) return failWith(base::Fail("sendfile: the file ended before the region did"));
      if (auto st = send(net::buffer(chunk.get(), size_t(n))); !st) return st;
      offset += n;
      count -= uint64_t(n);
    }
    return {};
  }

  std::unexpected<base::Error> failWith(std::unexpected<base::Error> e) {
    failed_ = true;
    error_ = e.error();
    return e;
  }

  Conn& c_;
  const bool head_;
  const unsigned version_;
  bool keepAlive_;
  Headers header_;
  int status_ = 0;
  int64_t declared_ = -1;  // the handler's Content-Length, -1 when it set none
  uint64_t written_ = 0;   // body bytes the handler wrote (counted for HEAD too)
  std::string pending_;
  Framing framing_ = Framing::None;
  bool failed_ = false;
  base::Error error_;
};

// Reads and drops the rest of the request body when it is small enough. False when the
// connection cannot carry another request.
bool drainBody(Conn& c) {
  Parser& p = *c.parser;
  if (p.is_done()) return true;
  if (c.bodyFailed || (c.expectContinue && !c.continueSent)) return false;
  if (auto left = p.content_length_remaining(); left && *left > kMaxDrain) return false;
  char sink[4096];
  uint64_t total = 0;
  p.eager(true);
  c.stream.SetReadDeadline(SteadyClock::now() + c.core->opt.drainTimeout);
  while (!p.is_done()) {
    p.get().body().data = sink;
    p.get().body().size = sizeof sink;
    error_code ec;
    bool stored = readBodySome(c, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    total += sizeof sink - p.get().body().size;
    p.get().body().data = nullptr;
    if (!stored || ec || total > kMaxDrain) return false;
  }
  return true;
}

// Splits and decodes the request target. False for a target no handler could make sense of.
bool parseTarget(Request& req) {
  std::string_view t = req.target;
  if (t.starts_with('/')) {
    size_t q = t.find('?');
    req.rawPath = t.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery = t.substr(q + 1);
  } else {
    // The absolute form names the host itself, which then counts instead of the Host field.
    auto u = boost::urls::parse_absolute_uri(t);
    if (!u || !u->has_authority() || !beast::iequals(u->scheme(), "http")) return false;
    req.host = u->encoded_host_and_port();
    req.rawPath = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    req.rawQuery = u->encoded_query();
  }
  auto path = boost::urls::make_pct_string_view(req.rawPath);
  if (!path) return false;
  req.path = path->decode();
  return true;
}

bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Serves one request. False when the connection must close afterwards.
bool serveRequest(Conn& c, SteadyClock::time_point headerDeadline) {
  Core& core = *c.core;
  c.parser.emplace();
  Parser& p = *c.parser;
  p.header_limit(uint32_t(kMaxHeaderBytes));
  p.body_limit(boost::none);
  c.expectContinue = c.continueSent = c.bodyFailed = c.replyStarted = false;

  error_code ec;
  c.stream.SetReadDeadline(headerDeadline);
  bool stored = true;
  try {
    bhttp::read_header(c.stream, c.buf, p, ec);
  } catch (const std::length_error&) {
    stored = false;  // a field larger than Beast can store
  }
  c.stream.SetReadDeadline(std::nullopt);
  if (!stored || ec == bhttp::error::header_limit) {
    writeSimple(c, 431, "431 Request Header Fields Too Large");
    return false;
  }
  if (isParseError(ec)) {
    writeSimple(c, 400, "400 Bad Request");
    return false;
  }
  if (ec) return false;  // the client went away or missed the header deadline

  const auto& h = p.get();
  Request req;
  req.method = h.method_string();
  req.target = h.target();
  req.remoteAddr = c.remoteAddr;
  for (const auto& f : h) req.headers.Add(f.name_string(), f.value());
  if (h.version() != 10 && h.version() != 11) {
    writeSimple(c, 505, "505 HTTP Version Not Supported: unsupported protocol version");
    return false;
  }
  if (auto codings = req.headers.Values("Transfer-Encoding"); !codings.empty()) {
    // Only a plain chunked body has a length both sides agree on; anything else would let the
    // body's bytes be read as the next request.
    if (h.version() == 10) {
      writeSimple(c, 400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request");
      return false;
    }
    if (!onlyChunked(codings)) {
      writeSimple(c, 501, "501 Not Implemented: unsupported transfer encoding");
      return false;
    }
  }
  auto hosts = req.headers.Values("Host");
  if (hosts.size() > 1) {
    writeSimple(c, 400, "400 Bad Request: too many Host headers");
    return false;
  }
  if (hosts.empty() && h.version() == 11) {
    writeSimple(c, 400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (!hosts.empty()) req.host = hosts.front();
  const bool optionsStar = req.target == "*" && req.method == "OPTIONS";
  if (!optionsStar && !parseTarget(req)) {
    writeSimple(c, 400, "400 Bad Request");
    return false;
  }
  // Beast takes any 64-bit length; one past the signed range would reach handlers negative.
  if (!p.chunked() && p.content_length().value_or(0) > uint64_t(INT64_MAX)) {
    writeSimple(c, 400, "400 Bad Request");
    return false;
  }
  req.contentLength = p.chunked() ? -1 : int64_t(p.content_length().value_or(0));
  c.expectContinue = h.version() == 11 && beast::iequals(req.headers.Get("Expect"), "100-continue") &&
                     !p.is_done();
  ConnBody body(c);
  req.body = &body;

  ConnResponse res(c, req.method == "HEAD", h.version(), p.keep_alive() && !core.closing.load());
  bool reuse;
  try {
    if (optionsStar) {
      res.Header().Set("Content-Length", "0");
      res.WriteHeader(200);
    } else {
      core.handler(req, res);
    }
    reuse = res.Finish();
  } catch (const std::exception& e) {
    base::Logf("http: panic serving {}: {}", c.remoteAddr, e.what());
    res.Abandon();
    (void)res.Finish();
    reuse = false;
  } catch (...) {
    base::Logf("http: panic serving {}: unknown exception", c.remoteAddr);
    res.Abandon();
    (void)res.Finish();
    reuse = false;
  }
  if (!reuse) return false;
  if (!drainBody(c)) return false;
  c.parser.reset();
  if (c.buf.capacity() > kKeptReadBuffer && c.buf.size() < kKeptReadBuffer) c.buf.shrink_to_fit();
  return true;
}

void serveConnection(Conn& c) {
  Core& core = *c.core;
  auto accepted = SteadyClock::now();
  for (bool first = true;; first = false) {
    if (c.buf.size() == 0) {
      auto until = first ? accepted + core.opt.headerTimeout : SteadyClock::now() + core.opt.idleTimeout;
      if (c.stream.AwaitData(until, core.wakeRead) != Stream::Wait::Data) return;
    }
    auto headerDeadline = first ? accepted + core.opt.headerTimeout : SteadyClock::now() + core.opt.headerTimeout;
    if (!serveRequest(c, headerDeadline)) return;
    if (core.closing.load()) return;
  }
}

// Closes the socket. With request bytes unread, the reply is given time to reach the client
// first: closing a socket with unread input sends a reset that can destroy the reply.
void closeConnection(Conn& c) {
  if (c.replyStarted && c.parser && !c.parser->is_done() && c.fd >= 0) {
    ::shutdown(c.fd, SHUT_WR);
    auto until = SteadyClock::now() + kLingerTime;
    char sink[4096];
    uint64_t dropped = 0;
    while (dropped < kMaxDrain) {
      pollfd p{c.fd, POLLIN, 0};
      int rc = ::poll(&p, 1, pollMillis(until));
      if (rc <= 0) break;
      ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      dropped += uint64_t(n);
    }
  }
  std::lock_guard lock(c.core->mu);
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

// Hands memory the allocator holds free back to the system.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Serves the connection to its end and closes it; no exception leaves it.
void runConnection(Conn& c) {
  try {
    serveConnection(c);
  } catch (const std::exception& e) {
    base::Logf("http: connection {} ended by an error: {}", c.remoteAddr, e.what());
  } catch (...) {
    base::Logf("http: connection {} ended by an unknown error", c.remoteAddr);
  }
  closeConnection(c);
}

void* connectionMain(void* arg) {
  // Signals go to the program's own threads; a connection thread never takes one, and a
  // SIGPIPE from sendfile(2) on a broken connection stays pending here instead of killing
  // the process.
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::unique_ptr<Conn> c(static_cast<Conn*>(arg));
  runConnection(*c);
  std::shared_ptr<Core> core = c->core;
  bool trim = false;
  {
    std::lock_guard lock(core->mu);
    core->conns.erase(c.get());
    Thread self = c->thread;
    self.id = pthread_self();
    core->ended.push_back(self);
    c.reset();
    const bool burstOver = core->peak >= kTrimAfterPeak && core->conns.size() <= core->peak / 4;
    const bool quiet = core->conns.empty() && SteadyClock::now() - core->trimmedAt >= kTrimInterval;
    if (burstOver || quiet) {
      trim = true;
      core->peak = core->conns.size();
      core->trimmedAt = SteadyClock::now();
    }
    core->cv.notify_all();
  }
  if (trim) releaseFreeMemory();
  return nullptr;
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (ss.ss_family != AF_INET6) return "";  // a local socket has no address to name
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

void startConnection(const std::shared_ptr<Core>& core, int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto* c = new Conn(core, fd, peerName(fd));
  {
    std::lock_guard lock(core->mu);
    core->conns.insert(c);
    core->peak = std::max(core->peak, core->conns.size());
  }
  auto stack = Thread::Make(core->opt.stackSize * kStackFactor);
  base::Status started = stack ? base::Status() : std::unexpected(stack.error());
  if (stack) {
    c->thread = *stack;
    started = c->thread.Run(connectionMain, c);
  }
  if (!started) {
    base::Logf("http: cannot start a connection thread: {}", started.error().text);
    std::lock_guard lock(core->mu);
    core->conns.erase(c);
    ::close(fd);
    delete c;
  }
}

// Joins the connection threads that have ended and frees their stacks.
void reapEnded(Core& core) {
  std::vector<Thread> ended;
  {
    std::lock_guard lock(core.mu);
    ended.swap(core.ended);
  }
  for (Thread& t : ended) t.Join();
}

bool acceptMayPass(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == EPROTO ||
         code == EPERM || code == ETIMEDOUT || code == EHOSTUNREACH || code == ENETUNREACH;
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : core_(std::make_shared<Core>(std::move(handler), options)) {}

Server::~Server() {
  (void)Shutdown(0ms);
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return core_->conns.empty(); });
  }
  reapEnded(*core_);
}

base::Status Server::Serve(Listener listener) {
  std::shared_ptr<Core> core = core_;
  if (core->wakeRead < 0) return base::FailSys(core->pipeError, "http: serve");
  {
    std::lock_guard lock(core->mu);
    if (core->closing.load()) return {};
    if (core->serving) return base::Fail("http: Serve is already running");
    core->serving = true;
  }
  base::Status result;
  std::chrono::milliseconds pause{0};
  // Whether another connection may be served now; waits until one may or the server closes.
  auto roomForOne = [&] {
    std::unique_lock lock(core->mu);
    core->cv.wait(lock, [&] { return core->conns.size() < core->opt.maxConnections || core->closing.load(); });
    return !core->closing.load();
  };
  for (bool open = true; open;) {
    reapEnded(*core);
    if (!roomForOne()) break;
    bool reapDue;
    {
      std::lock_guard lock(core->mu);
      reapDue = !core->ended.empty() || !core->conns.empty();  // threads that end wake no one
    }
    // While accepting fails for want of resources, wait out the pause on the wake-up alone.
    pollfd fds[2] = {{core->wakeRead, POLLIN, 0}, {listener.Fd(), POLLIN, 0}};
    int timeout = pause.count() > 0 ? int(pause.count()) : reapDue ? int(kReapInterval.count()) : -1;
    int n = ::poll(fds, pause.count() > 0 ? 1 : 2, timeout);
    if (n < 0 && errno != EINTR) {
      result = base::FailErrno("http: poll");
      break;
    }
    if (fds[0].revents) break;
    if (n < 0) continue;
    while (true) {
      {
        std::lock_guard lock(core->mu);
        if (core->conns.size() >= core->opt.maxConnections) break;
      }
      int fd = sys::AcceptConnection(listener.Fd());
      if (fd >= 0) {
        pause = 0ms;
        startConnection(core, fd);
        continue;
      }
      int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) break;
      if (code == EINTR || code == ECONNABORTED) continue;
      if (acceptMayPass(code)) {
        pause = std::min<std::chrono::milliseconds>(pause.count() ? pause * 2 : 5ms, kMaxAcceptPause);
        base::Logf("http: Accept error: {}; retrying in {}ms", std::strerror(code), pause.count());
        break;
      }
      result = base::FailSys(code, "http: accept");
      open = false;
      break;
    }
  }
  listener.Close();
  std::lock_guard lock(core->mu);
  core->serving = false;
  core->cv.notify_all();
  return result;
}

void Server::ServeSocket(int fd) {
  std::shared_ptr<Core> core = core_;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>(core, fd, peerName(fd));
  {
    std::lock_guard lock(core->mu);
    if (core->closing.load()) {
      ::close(fd);
      return;
    }
    core->conns.insert(c.get());
  }
  runConnection(*c);
  std::lock_guard lock(core->mu);
  core->conns.erase(c.get());
  core->cv.notify_all();
}

base::Status Server::Shutdown(std::chrono::milliseconds grace) {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  if (!core.closing.exchange(true) && core.wakeWrite >= 0) {
    char x = 1;
    while (::write(core.wakeWrite, &x, 1) < 0 && errno == EINTR) {
    }
  }
  core.cv.notify_all();  // an accept loop waiting for room stops waiting
  core.cv.wait(lock, [&] { return !core.serving; });
  if (core.cv.wait_for(lock, grace, [&] { return core.conns.empty(); })) return {};
  size_t cut = 0;
  for (Conn* c : core.conns) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    cut++;
  }
  return base::Fail(fmt::format("http: shutdown: {} connection(s) still busy after {} ms were cut",
                                cut, grace.count()));
}

}  // namespace http
