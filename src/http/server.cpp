// The accept loop: takes connections from the listener while fewer than the limit are live,
// starts each on a thread with a stack of its own, joins ended threads and frees their stacks,
// hands freed memory back after bursts, and shuts down with grace.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "http/connection.h"
#include "http/core.h"
#include "http/socket_sys.h"

namespace http {

using namespace std::chrono_literals;

namespace detail {

base::Result<Thread> Thread::Make(size_t stackSize) {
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

base::Status Thread::Run(void* (*fn)(void*), void* arg) {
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

void Thread::Join() {
  pthread_join(id, nullptr);
  ::munmap(stack, size);
}

Core::Core(Handler h, ServerOptions o) : handler(std::move(h)), opt(o) {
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
using detail::RunConnection;
using detail::SteadyClock;
using detail::Thread;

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

// Hands memory the allocator holds free back to the system.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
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
  RunConnection(*c);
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
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == EPROTO || code == EPERM ||
         code == ETIMEDOUT || code == EHOSTUNREACH || code == ENETUNREACH;
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : core_(std::make_shared<Core>(std::move(handler), options)) {}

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
  RunConnection(*c);
  std::lock_guard lock(core->mu);
  core->conns.erase(c.get());
  core->cv.notify_all();
}

base::Status Server::Shutdown(std::chrono::milliseconds grace) {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  if (!core.closing.exchange(true) && core.wakeWrite >= 0) {
    char x = 1;
    while (::write(core.wakeWrite, &x, 1) < 0 && errno == EINTR) {}
  }
  core.cv.notify_all();  // an accept loop waiting for room stops waiting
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

}  // namespace http
