// The event loop: accepts connections, waits for their request heads and for idle keep-alive
// connections without a thread each, hands each whole head to the worker pool, takes the
// connection back when its request is done, lingers on closes that need it, makes room at
// the descriptor limit, hands freed memory back after bursts, and shuts down with grace.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "http/connection.h"
#include "http/core.h"
#include "http/pool.h"
#include "http/socket_sys.h"

namespace http {

using namespace std::chrono_literals;
namespace net = boost::asio;

namespace detail {

namespace {

// Accept failures that may pass (out of descriptors or memory) are retried after a pause
// that doubles up to this.
constexpr auto kMaxAcceptPause = 1000ms;
// Connections accepted in one turn before the loop looks at its other connections.
constexpr int kAcceptBatch = 64;
// After a burst of at least this many connections, the memory it freed is handed back to the
// system once three quarters of them have ended; and whenever the last connection ends (large
// replies, such as long listings, leave freed memory with the allocator too), at most once
// per kTrimInterval.
constexpr size_t kTrimAfterPeak = 32;
constexpr auto kTrimInterval = 1s;
// When a connection closes with request bytes unread, it waits this long for the client to
// see the reply before the close turns into a reset.
constexpr auto kLingerTime = 500ms;
// AddressSanitizer's red zones make every frame larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif

// Hands memory the allocator holds free back to the system.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family != AF_INET6) return "";  // a local socket has no address to name
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

bool acceptMayPass(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == EPROTO || code == EPERM ||
         code == ETIMEDOUT || code == EHOSTUNREACH || code == ENETUNREACH;
}

// The soft limit on open descriptors.
size_t descriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return size_t(r.rlim_cur);
}

}  // namespace

// A connection as the event loop holds it: its socket registered with the loop and its
// deadline.
struct Live final : Conn {
  Live(std::shared_ptr<Core> k, int socket, std::string remote, net::io_context& io)
      : Conn(std::move(k), socket, std::move(remote)), sd(io), timer(io) {}

  net::posix::stream_descriptor sd;
  net::steady_timer timer;
  SteadyClock::time_point accepted = SteadyClock::now();
  std::list<Live*>::iterator waitPos;
  bool waiting = false;     // in Loop::waiting: no worker holds it
  bool headBegun = false;   // the current head's first byte has come
  uint64_t deadlines = 0;  // deadlines set so far; a timer acts only for the last one
  bool lingering = false;
  uint64_t lingerBytes = 0;  // dropped while lingering
  bool closed = false;
};

// The event loop and the pool it feeds. Everything but Pool::Push and post runs on the
// loop's thread.
struct Loop {
  explicit Loop(Core& k)
      : core(&k),
        work(net::make_work_guard(io)),
        pool(k.opt.workers, k.opt.workersPerAccount, k.opt.stackSize * kStackFactor),
        pauseTimer(io),
        trimTimer(io) {}

  std::shared_ptr<Live> ref(Live* c) { return live.at(c); }

  // Starts accepting on the listener's socket (which stays the listener's to close).
  void Start(int listenFd) {
    lsd.emplace(io, listenFd);
    armAccept();
  }

  void armAccept() {
    lsd->async_wait(net::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
      if (!ec && lsd) acceptSome();
    });
  }

  void acceptSome() {
    const size_t limit = descriptorLimit();
    for (int i = 0; i < kAcceptBatch; i++) {
      int fd = sys::AcceptConnection(listenFd());
      if (fd >= 0) {
        pause = 0ms;
        // Descriptors are numbered lowest first: a number this high means the table is
        // nearly full. The connection that has waited longest for a head makes room, so that
        // handlers keep descriptors for their files.
        if (size_t(fd) + kSpareDescriptors >= limit && !waiting.empty()) close(ref(waiting.front()));
        start(fd);
        continue;
      }
      int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) break;
      if (code == EINTR || code == ECONNABORTED) continue;
      if ((code == EMFILE || code == ENFILE) && !waiting.empty()) {
        close(ref(waiting.front()));
        continue;
      }
      if (acceptMayPass(code)) {
        pause = std::min<std::chrono::milliseconds>(pause.count() ? pause * 2 : 5ms, kMaxAcceptPause);
        base::Logf("http: Accept error: {}; retrying in {}ms", std::strerror(code), pause.count());
        pauseTimer.expires_after(pause);
        pauseTimer.async_wait([this](const boost::system::error_code& ec) {
          if (!ec && lsd) armAccept();
        });
        return;
      }
      stopAccepting(base::FailSys(code, "http: accept"));
      return;
    }
    armAccept();
  }

  int listenFd() { return lsd->native_handle(); }

  // Stops accepting; Serve closes the listener itself.
  void stopAccepting(base::Status why) {
    if (!lsd) return;
    (void)lsd->release();  // the listener's socket: Serve closes it
    lsd.reset();
    pauseTimer.cancel();
    std::lock_guard lock(core->mu);
    failure = std::move(why);
    acceptEnded = true;
    core->cv.notify_all();
  }

  void start(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Live>(core->shared_from_this(), fd, peerName(fd), io);
    boost::system::error_code ec;
    c->sd.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard lock(core->mu);
      core->conns.insert(c.get());
    }
    live.emplace(c.get(), c);
    peak = std::max(peak, live.size());
    awaitHead(c);
  }

  void addWaiting(Live& c) {
    if (c.waiting) return;
    c.waitPos = waiting.insert(waiting.end(), &c);
    c.waiting = true;
  }
  void dropWaiting(Live& c) {
    if (!c.waiting) return;
    waiting.erase(c.waitPos);
    c.waiting = false;
  }

  void armTimer(const std::shared_ptr<Live>& c, SteadyClock::time_point deadline) {
    c->timer.expires_at(deadline);
    c->timer.async_wait([this, c, armed = ++c->deadlines](const boost::system::error_code& ec) {
      // A deadline that passed just as it was replaced or stopped has no say any more.
      if (!ec && !c->closed && armed == c->deadlines) close(c);
    });
  }
  void stopTimer(Live& c) {
    c.deadlines++;
    c.timer.cancel();
  }

  void armRead(const std::shared_ptr<Live>& c) {
    c->sd.async_wait(net::posix::descriptor_base::wait_read, [this, c](const boost::system::error_code& ec) {
      if (c->closed) return;
      if (ec) return close(c);
      readable(c);
    });
  }

  // The connection waits for its next request (its first one when fresh).
  void awaitHead(const std::shared_ptr<Live>& c) {
    if (core->closing.load()) return close(c);
    addWaiting(*c);
    c->headBegun = !c->served || c->buf.size() > 0;
    auto now = SteadyClock::now();
    if (!c->served) {
      armTimer(c, c->accepted + core->opt.headerTimeout);
    } else {
      armTimer(c, now + (c->headBegun ? core->opt.headerTimeout : core->opt.idleTimeout));
    }
    if (c->buf.size() > 0) return readable(c);  // a request that followed the last one
    armRead(c);
  }

  void readable(const std::shared_ptr<Live>& c) {
    if (!c->headBegun) {
      c->headBegun = true;
      armTimer(c, SteadyClock::now() + core->opt.headerTimeout);
    }
    HeadState state = HeadState::Gone;
    try {
      state = ReadHead(*c);
    } catch (const std::exception& e) {
      base::Logf("http: connection {} ended by an error: {}", c->remoteAddr, e.what());
    }
    if (state == HeadState::More) return armRead(c);
    if (state == HeadState::Gone) return close(c);
    dropWaiting(*c);
    stopTimer(*c);
    toWorker(c);
  }

  void toWorker(const std::shared_ptr<Live>& c) {
    const Admission& a = c->head.admission;
    // An unknown caller never waits in a worker, so it counts against no account.
    std::string account = a.known ? a.account : "";
    bool queued = pool.Push(std::move(account), [this, c] {
      bool keep = ServeHead(*c);
      net::post(io, [this, c, keep] { keep ? awaitHead(c) : close(c); });
    });
    if (!queued) close(c);
  }

  void close(const std::shared_ptr<Live>& c) {
    if (c->closed) return;
    dropWaiting(*c);
    stopTimer(*c);
    if (MustLinger(*c) && !c->lingering && !core->closing.load()) return linger(c);
    c->closed = true;
    {
      std::lock_guard lock(core->mu);
      boost::system::error_code ignored;
      c->sd.close(ignored);
      c->fd = -1;
      core->conns.erase(c.get());
      core->cv.notify_all();
    }
    live.erase(c.get());
    const bool burstOver = peak >= kTrimAfterPeak && live.size() <= peak / 4;
    const bool quiet = live.empty() && SteadyClock::now() - trimmedAt >= kTrimInterval;
    if (burstOver || quiet) {
      peak = live.size();
      trimmedAt = SteadyClock::now();
      releaseFreeMemory();
    } else if (live.empty()) {
      // The last connection ended too soon after a trim: trim once the interval has passed.
      trimTimer.expires_at(trimmedAt + kTrimInterval);
      trimTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || !live.empty()) return;
        peak = 0;
        trimmedAt = SteadyClock::now();
        releaseFreeMemory();
      });
    }
  }

  // Gives the client time to read the reply before the socket closes; what it still sends
  // is read and dropped meanwhile.
  void linger(const std::shared_ptr<Live>& c) {
    c->lingering = true;
    ::shutdown(c->fd, SHUT_WR);
    armTimer(c, SteadyClock::now() + kLingerTime);
    drainLinger(c);
  }

  void drainLinger(const std::shared_ptr<Live>& c) {
    c->sd.async_wait(net::posix::descriptor_base::wait_read, [this, c](const boost::system::error_code& ec) {
      if (c->closed) return;
      char sink[kDiscardPiece];
      for (;;) {
        ssize_t n = ec ? -1 : ::recv(c->fd, sink, sizeof sink, 0);
        if (n > 0 && (c->lingerBytes += uint64_t(n)) <= kMaxDrain) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !ec) return drainLinger(c);
        return close(c);
      }
    });
  }

  // From Shutdown: stops accepting and closes every connection that waits for a request.
  void closeWaiting() {
    stopAccepting({});
    while (!waiting.empty()) close(ref(waiting.front()));
  }

  Core* core;
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  Pool pool;
  std::optional<net::posix::stream_descriptor> lsd;
  net::steady_timer pauseTimer;
  net::steady_timer trimTimer;  // a trim put off until kTrimInterval has passed
  std::chrono::milliseconds pause{0};
  std::unordered_map<Live*, std::shared_ptr<Live>> live;
  std::list<Live*> waiting;  // by the time each began to wait for a head, oldest first
  size_t peak = 0;           // most live connections since memory was last trimmed
  SteadyClock::time_point trimmedAt{};
  std::thread thread;
  // Under core->mu:
  bool acceptEnded = false;
  base::Status failure;
};

Core::Core(Handler h, ServerOptions o) : handler(std::move(h)), opt(std::move(o)) {
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    wakeRead = fds[0];
    wakeWrite = fds[1];
  } else {
    pipeError = errno;
  }
}

Core::~Core() {
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
}

}  // namespace detail

namespace {

using detail::Conn;
using detail::Core;
using detail::Loop;
using detail::RunConnection;

// Blocks the signals a worker or the loop must never take (see Pool's workers).
void blockSignals() {
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : core_(std::make_shared<Core>(std::move(handler), std::move(options))) {}

Server::~Server() {
  (void)Shutdown(0ms);
  std::unique_ptr<Loop> loop;
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return core_->conns.empty() && !core_->serving; });
    loop = std::move(core_->loop);
  }
  if (!loop) return;
  loop->work.reset();
  loop->io.stop();
  if (loop->thread.joinable()) loop->thread.join();
  loop->pool.Stop();
}

base::Status Server::Serve(Listener listener) {
  std::shared_ptr<Core> core = core_;
  if (core->wakeRead < 0) return base::FailSys(core->pipeError, "http: serve");
  Loop* loop;
  {
    std::lock_guard lock(core->mu);
    if (core->closing.load()) return {};
    if (core->serving) return base::Fail("http: Serve is already running");
    core->serving = true;
    if (!core->loop) {
      core->loop = std::make_unique<Loop>(*core);
      core->loop->thread = std::thread([l = core->loop.get()] {
        blockSignals();
        l->io.run();
      });
    }
    loop = core->loop.get();
    loop->acceptEnded = false;
    net::post(loop->io, [loop, fd = listener.Fd()] { loop->Start(fd); });
  }
  base::Status result;
  {
    std::unique_lock lock(core->mu);
    core->cv.wait(lock, [&] { return loop->acceptEnded; });
    result = std::move(loop->failure);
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
  auto c = std::make_unique<Conn>(core, fd, detail::peerName(fd));
  {
    std::lock_guard lock(core->mu);
    if (core->closing.load()) {
      ::close(fd);
      return;
    }
    core->conns.insert(c.get());
  }
  RunConnection(*c);
  std::lock_guard lock(core->mu);
  core->conns.erase(c.get());
  core->cv.notify_all();
}

base::Status Server::Shutdown(std::chrono::milliseconds grace) {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  if (!core.closing.exchange(true)) {
    if (core.wakeWrite >= 0) {
      char x = 1;
      while (::write(core.wakeWrite, &x, 1) < 0 && errno == EINTR) {}
    }
    if (core.loop) net::post(core.loop->io, [l = core.loop.get()] { l->closeWaiting(); });
  }
  core.cv.notify_all();
  core.cv.wait(lock, [&] { return !core.serving; });
  if (core.cv.wait_for(lock, grace, [&] { return core.conns.empty(); })) return {};
  size_t cut = 0;
  for (Conn* c : core.conns) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    cut++;
  }
  return base::Fail(
      fmt::format("http: shutdown: {} connection(s) still busy after {} ms were cut", cut, grace.count()));
}

void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t want =
      r.rlim_max == RLIM_INFINITY ? rlim_t(kDescriptorCeiling) : std::min<rlim_t>(r.rlim_max, kDescriptorCeiling);
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
    r.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace http
