// The event loop, run by every engine thread: accepts connections, waits for their request
// heads and for idle keep-alive connections without a thread each, starts a whole head's task
// when the request has a place in flight (else queues it), runs and resumes tasks within the
// threads' slots, arms the waits of tasks that yield, waits for the connection's next head,
// lingers on closes that need it, bounds the memory of unfinished heads, makes room at the
// descriptor limit, hands freed memory back after bursts, and shuts down with grace.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "base/mutex.h"
#include "http/connection.h"
#include "http/core.h"
#include "http/framing.h"
#include "http/pool.h"
#include "http/records.h"
#include "http/socket_sys.h"
#include "http/task.h"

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
// How often a spare thread looks at the threads that drive the loops while any of them runs a
// handler: one still in the same handler at the next look has its loop taken over, so the
// connections that share the loop of a handler that blocks (a fsync, a walk, a decoder's
// wait) wait at most about twice this long.
constexpr auto kRescueCheck = 2ms;
// AddressSanitizer's red zones make every frame larger, and ThreadSanitizer wants more than
// a small stack for a thread of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif
#else
constexpr size_t kStackFactor = 1;
#endif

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

// The account key under which strangers and unknown callers share their slots; no account
// the service names can be it.
const std::string kStrangers(1, '\0');

// The soft limit on open descriptors.
size_t descriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return size_t(r.rlim_cur);
}

}  // namespace

struct Worker;

// One of the loops: an io_context with a reactor (epoll) of its own, driven by one thread at a
// time, so that what a connection's readiness starts runs on the thread that saw it.
struct Reactor {
  // Locking kept (the default hint): a spare thread that takes the loop over runs it beside
  // the blocked one until that one's handler returns, and what the blocked one posted before
  // it blocked stays in the shared queue.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
  // Never set: made with the loop so that its reactor (and the descriptors it holds) starts
  // with it, not with the loop's first connection.
  net::steady_timer started{io};
  // Its sockets' records, made in blocks (on the accept strand only).
  DescriptorRecords records;
};

// An engine thread: it drives one loop, or is spare (it watches the drivers and takes over
// the loop of one whose handler blocks).
struct Worker {
  Loop* loop = nullptr;
  Thread thread;
  std::atomic<Reactor*> drives{nullptr};  // the loop it drives; null while spare
  std::atomic<uint64_t> turn{0};          // odd while it runs a task
};

// A connection as the event loop holds it: its socket registered with its loop and its
// deadline. Its lock orders everything done to it; a thread serving its request works
// without the lock (serving is set), and nothing else touches its socket meanwhile.
struct Live final : Conn {
  Live(std::shared_ptr<Core> k, int socket, std::string remote, Reactor& r)
      : Conn(std::move(k), socket, std::move(remote)), home(&r), sd(r.io), timer(r.io), waitTimer(r.io) {}

  Reactor* home;  // the loop its socket and timers are registered with
  base::Mutex mu;
  net::posix::stream_descriptor sd;
  net::steady_timer timer;
  SteadyClock::time_point accepted = SteadyClock::now();
  // The time the connection may wait until; max while its request is served. The timer is
  // set lazily: it fires at timerAt or later and then looks at the deadline again, so a
  // request served from a keep-alive connection costs no timer change.
  SteadyClock::time_point deadline BASE_GUARDED_BY(mu) = SteadyClock::time_point::max();
  SteadyClock::time_point timerAt BASE_GUARDED_BY(mu){};
  bool timerArmed BASE_GUARDED_BY(mu) = false;
  uint64_t timerRound BASE_GUARDED_BY(mu) = 0;  // a timer acts only for the last time it was set
  bool headBegun BASE_GUARDED_BY(mu) = false;   // the current head's first byte has come
  bool serving = false;     // its request is in flight (or waits for its place)
  std::string slotAccount;  // the account its slots count against
  // The request's task while it is in flight; between its runs it waits for the socket (or
  // what it armed itself), with waitTimer for the deadline. A wait acts only for its round.
  std::unique_ptr<Task> task;
  net::steady_timer waitTimer;
  uint64_t waitRound BASE_GUARDED_BY(mu) = 0;
  bool keep = false;  // the task's verdict: the connection may carry another request
  // Taken for its task when its head came in: a kept stack, a thread's slot.
  std::optional<TaskStack> readyStack;
  bool readyRun = false;
  bool lingering BASE_GUARDED_BY(mu) = false;
  uint64_t lingerBytes BASE_GUARDED_BY(mu) = 0;  // dropped while lingering
  bool closed BASE_GUARDED_BY(mu) = false;
  // Under Loop::mu:
  std::list<Live*>::iterator pos;
  std::list<Live*>* in = nullptr;  // Loop::waiting, Loop::lingering, or none
  bool evicted = false;            // taken off its list to be closed at once
  size_t headHeld = 0;             // its unfinished head's buffer, counted in Loop::headMemory
};

// The threads a server's options ask for: at least two (one runs tasks, one is left for the
// loop), at most one more than the requests in flight.
size_t threadsOf(const ServerOptions& o) {
  size_t want = o.threads ? o.threads : DefaultThreads();
  return std::clamp<size_t>(want, 2, std::max<size_t>(o.workers, 1) + 1);
}

// Spare threads: as many as one account may run tasks on, so that each thread one account's
// blocking handlers hold has one to take over its loop; the other threads drive a loop each.
size_t spareOf(size_t threads) { return std::max<size_t>((threads - 1) / 2, 1); }

thread_local Worker* tlsWorker = nullptr;  // the engine thread running here, if any

// The event loop, its threads, and the slots it hands requests to.
struct Loop {
  explicit Loop(Core& k)
      : core(&k),
        threadCount(threadsOf(k.opt)),
        reactors(makeReactors(threadCount - spareOf(threadCount))),
        io(reactors.front()->io),
        acceptStrand(net::make_strand(io)),
        pauseTimer(acceptStrand),
        inFlight(k.opt.workers, k.opt.workersPerAccount, kStrangers, k.opt.strangerWorkers),
        // Tasks run on all threads but one, so one is always free to take over a loop whose
        // driver's handler blocks; an account runs on as many as there are spare threads. Strangers and unknown
        // callers, whose requests are short and never wait, are bounded by their places in flight instead.
        running(threadCount - 1, spareOf(threadCount), kStrangers, threadCount - 1),
        trimTimer(io) {}

  static std::vector<std::unique_ptr<Reactor>> makeReactors(size_t n) {
    std::vector<std::unique_ptr<Reactor>> made;
    for (size_t i = 0; i < n; i++) made.push_back(std::make_unique<Reactor>());
    return made;
  }

  // Starts the threads: one to drive each loop, the rest spare. Tasks run on all but one at
  // once, so that one is always free to read heads and accept, however many requests are
  // being served.
  base::Status StartThreads() {
    for (size_t i = 0; i < threadCount; i++) {
      auto t = Thread::Make(kThreadStackSize * kStackFactor);
      if (!t) return std::unexpected(t.error());
      auto w = std::make_unique<Worker>();
      w->loop = this;
      w->thread = *t;
      if (i < reactors.size()) w->drives.store(reactors[i].get());
      Worker* started = w.get();
      {
        std::lock_guard lock(spareMu);
        workers.push_back(std::move(w));
      }
      if (base::Status ran = started->thread.Run(threadMain, started); !ran) {
        std::lock_guard lock(spareMu);
        workers.pop_back();
        return ran;
      }
    }
    return {};
  }

  static void* threadMain(void* self) {
    // Signals go to the program's own threads; a worker never takes one, and a SIGPIPE from
    // sendfile(2) on a broken connection stays pending here instead of killing the process.
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    auto* me = static_cast<Worker*>(self);
    Loop* loop = me->loop;
    tlsWorker = me;
    while (!loop->stopping.load()) {
      Reactor* r = me->drives.load();
      if (!r) {
        loop->standBy(*me);
        continue;
      }
      // One handler at a time, so that a thread whose loop was taken over while its handler
      // blocked turns spare as soon as the handler returns.
      try {
        r->io.run_one();
      } catch (const std::exception& e) {
        base::Logf("http: event loop error: {}", e.what());
      }
    }
    return nullptr;
  }

  // A spare thread: one of them (the watcher) looks at the drivers every kRescueCheck while
  // any runs a task, and sleeps without end while none does (the next task to start wakes
  // it). A driver found in the same task at two looks has blocked: the watcher drives its
  // loop from then on, and the blocked thread turns spare once its handler returns.
  void standBy(Worker& me) {
    std::unique_lock lock(spareMu);
    std::vector<uint64_t> seen;
    while (!stopping.load() && !me.drives.load()) {
      if (watcher && watcher != &me) {
        spareCv.wait(lock);
        continue;
      }
      watcher = &me;
      seen.resize(workers.size());
      const auto look = [&] {
        bool busy = false;
        for (size_t i = 0; i < workers.size(); i++) {
          seen[i] = workers[i]->turn.load();
          busy = busy || ((seen[i] & 1) && workers[i]->drives.load());
        }
        return busy;
      };
      if (!look()) {
        watcherAsleep.store(true);
        // Looked at again after saying so: a task that started meanwhile either is seen here
        // or sees the watcher asleep and wakes it.
        if (!look()) spareCv.wait(lock, [&] { return stopping.load() || !watcherAsleep.load(); });
        watcherAsleep.store(false);
        continue;
      }
      spareCv.wait_for(lock, kRescueCheck, [&] { return stopping.load(); });
      for (size_t i = 0; i < workers.size() && !stopping.load(); i++) {
        Worker& w = *workers[i];
        if (&w == &me || !(seen[i] & 1) || w.turn.load() != seen[i]) continue;
        if (Reactor* r = w.drives.exchange(nullptr)) {
          me.drives.store(r);
          break;
        }
      }
    }
    if (watcher == &me) {
      watcher = nullptr;
      spareCv.notify_all();
    }
  }

  // Around a task's run on an engine thread: lets the watcher see it (and wakes it when it
  // sleeps).
  void taskBegins() {
    Worker* w = tlsWorker;
    if (!w) return;
    w->turn.fetch_add(1);
    if (watcherAsleep.load()) {
      {
        std::lock_guard lock(spareMu);
        watcherAsleep.store(false);
      }
      spareCv.notify_all();
    }
  }
  void taskEnds() {
    if (Worker* w = tlsWorker) w->turn.fetch_add(1, std::memory_order_release);
  }

  // The loop to hand follow-up work to: the calling engine thread's own, else the first.
  net::io_context& here() {
    Worker* w = tlsWorker;
    Reactor* r = w ? w->drives.load(std::memory_order_relaxed) : nullptr;
    return r ? r->io : io;
  }

  void StopThreads() {
    {
      std::lock_guard lock(spareMu);
      stopping.store(true);
    }
    spareCv.notify_all();
    for (auto& r : reactors) {
      r->work.reset();
      r->io.stop();
    }
    for (auto& w : workers) w->thread.Join();
    workers.clear();
  }

  // Starts accepting on the listener's socket (which stays the listener's to close).
  void Start(int listenFd) {
    lsd.emplace(acceptStrand, listenFd);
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
        if (size_t(fd) + kSpareDescriptors >= limit) (void)evictOne();
        start(fd);
        continue;
      }
      int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) break;
      if (code == EINTR || code == ECONNABORTED) continue;
      // accept(2) fails so whenever the table is full, whether or not a connection waits:
      // a connection makes room only for one that is there.
      if (code == EMFILE || code == ENFILE) {
        if (!connectionPending()) break;
        if (evictOne()) continue;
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

  // Whether the listener holds a connection not yet accepted.
  bool connectionPending() {
    pollfd p{listenFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // Stops accepting; Serve closes the listener itself. On the accept strand.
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
    Reactor& home = *reactors[nextReactor.fetch_add(1, std::memory_order_relaxed) % reactors.size()];
    auto c = std::make_shared<Live>(core->shared_from_this(), fd, peerName(fd), home);
    size_t registered = 0;
    {
      base::MutexLock lock(mu);
      registered = live.size();
    }
    // Connections are handed round the loops, so each loop holds about its share of them.
    home.records.Reserve(home.io, registered / reactors.size() + 1);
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
    {
      base::MutexLock lock(mu);
      live.emplace(c.get(), c);
      peak = std::max(peak, live.size());
    }
    base::MutexLock lock(c->mu);
    if (awaitHead(c)) {
      lock.Unlock();
      begin(c);
    }
  }

  void enlist(Live& c, std::list<Live*>& list) BASE_REQUIRES(mu) {
    delist(c);
    c.pos = list.insert(list.end(), &c);
    c.in = &list;
  }
  void delist(Live& c) BASE_REQUIRES(mu) {
    if (!c.in) return;
    c.in->erase(c.pos);
    c.in = nullptr;
  }

  // Closes at once, without lingering, the connection that matters least: one lingering
  // after its reply, else the one that has waited longest for a request head. False when no
  // connection waits.
  bool evictOne() {
    std::shared_ptr<Live> victim;
    {
      base::MutexLock lock(mu);
      std::list<Live*>& from = lingering.empty() ? waiting : lingering;
      if (from.empty()) return false;
      victim = live.at(from.front());
      delist(*victim);
      victim->evicted = true;
    }
    base::MutexLock lock(victim->mu);
    close(victim, true);
    return true;
  }

  // The deadline the connection waits until.
  void setDeadline(const std::shared_ptr<Live>& c, SteadyClock::time_point d) BASE_REQUIRES(c->mu) {
    c->deadline = d;
    if (c->timerArmed && c->timerAt <= d) return;  // it fires first and looks again
    c->timerArmed = true;
    c->timerAt = d;
    c->timer.expires_at(d);
    c->timer.async_wait([this, c, round = ++c->timerRound](const boost::system::error_code& ec) {
      base::MutexLock lock(c->mu);
      if (ec || c->closed || round != c->timerRound) return;
      c->timerArmed = false;
      if (c->serving) return;
      if (SteadyClock::now() < c->deadline) return setDeadline(c, c->deadline);
      close(c, false);
    });
  }

  void armRead(const std::shared_ptr<Live>& c) {
    c->sd.async_wait(net::posix::descriptor_base::wait_read, [this, c](const boost::system::error_code& ec) {
      base::MutexLock lock(c->mu);
      if (c->closed) return;
      if (ec) return close(c, false);
      if (!advance(c)) return;
      lock.Unlock();
      begin(c);
    });
  }

  // The connection waits for its next request (its first one when fresh). True
  // when a request that followed the last one is whole and the caller is to serve it.
  // listed: the caller has put it on the waiting list already.
  bool awaitHead(const std::shared_ptr<Live>& c, bool listed = false) BASE_REQUIRES(c->mu) {
    if (!listed) {
      base::MutexLock lock(mu);
      // Checked under the lock that closeWaiting takes: a connection either is closed there
      // or sees the shutdown here.
      if (!core->closing.load()) {
        enlist(*c, waiting);
        listed = true;
      }
    }
    // Not c->in, which is the loop's to change: an eviction may take it off the list at once
    // (and then waits for this connection's lock to close it).
    if (!listed) {
      close(c, false);
      return false;
    }
    c->headBegun = !c->served || c->buf.size() > 0;
    const auto now = SteadyClock::now();
    if (!c->served) {
      setDeadline(c, c->accepted + core->opt.headerTimeout);
    } else {
      setDeadline(c, now + (c->headBegun ? core->opt.headerTimeout : core->opt.idleTimeout));
    }
    if (c->buf.size() > 0) return advance(c);
    if (c->served) {
      lookLater(c);
    } else {
      armRead(c);
    }
    return false;
  }

  // A keep-alive connection's next request often comes while the loop serves the others that
  // were ready: it is looked for once they have had their turn, and the socket is armed (an
  // epoll_ctl) only when nothing has come by then.
  void lookLater(const std::shared_ptr<Live>& c) {
    net::post(c->home->io, [this, c] {
      base::MutexLock lock(c->mu);
      if (c->closed || c->serving) return;
      // Read into a small piece first, so that a connection with nothing yet keeps no buffer.
      char piece[2048];
      const ssize_t n = ::recv(c->fd, piece, sizeof piece, MSG_DONTWAIT);
      if (n <= 0) return armRead(c);  // nothing yet, or its end or failure: the wait sees it
      auto space = c->buf.prepare(size_t(n));
      std::memcpy(space.data(), piece, size_t(n));
      c->buf.commit(size_t(n));
      if (!advance(c)) return;
      lock.Unlock();
      begin(c);
    });
  }

  // Takes what has come of the connection's head. True when the head is whole
  // and a worker slot was taken for it: the caller serves it now. A head that finds no slot
  // is queued and served by the thread that frees one.
  bool advance(const std::shared_ptr<Live>& c) BASE_REQUIRES(c->mu) {
    HeadState state = HeadState::Gone;
    try {
      state = ReadHead(*c);
    } catch (const std::exception& e) {
      base::Logf("http: connection {} ended by an error: {}", c->remoteAddr, e.what());
    }
    if (state == HeadState::More) {
      if (!c->headBegun) {
        c->headBegun = true;
        setDeadline(c, SteadyClock::now() + core->opt.headerTimeout);
      }
      if (countHead(c)) armRead(c);
      return false;
    }
    if (state == HeadState::Gone) {
      close(c, false);
      return false;
    }
    const Admission& a = c->head.admission;
    // Unknown callers, strangers among them, share one account of their own.
    c->slotAccount = a.known ? a.account : kStrangers;
    c->serving = true;
    c->deadline = SteadyClock::time_point::max();
    bool now = false;
    {
      base::MutexLock lock(mu);
      uncountHead(*c);
      if (c->evicted) {
        c->serving = false;
      } else {
        delist(*c);
        now = inFlight.TryTake(c->slotAccount);
        if (now) {
          // What its task needs, taken under this one lock: a thread's slot and a kept stack.
          // One that must wait for a slot takes its stack only once it runs.
          c->readyRun = running.TryTake(c->slotAccount);
          if (c->readyRun && !spare.empty()) {
            c->readyStack = spare.back();
            spare.pop_back();
          }
        } else {
          // From here another thread may start it: nothing below touches the connection.
          inFlight.Queue(c->slotAccount, [this, c] { begin(c); });
        }
      }
    }
    if (!c->serving) {
      close(c, true);
      return false;
    }
    return now;
  }

  // Counts what the connection's unfinished head holds against the heads' common budget.
  // Past the budget, the heads that have waited longest are reset (this one too
  // when it is the oldest). False when this one was.
  bool countHead(const std::shared_ptr<Live>& c) BASE_REQUIRES(c->mu) {
    std::vector<std::shared_ptr<Live>> victims;
    {
      base::MutexLock lock(mu);
      // One reset already (its close is on the way) counts no more.
      if (c->evicted) victims.push_back(c);
      const size_t held = c->evicted ? 0 : c->buf.capacity();
      headMemory = headMemory - c->headHeld + held;
      c->headHeld = held;
      for (auto it = waiting.begin(); headMemory > core->opt.headMemory && it != waiting.end();) {
        Live* v = *it++;
        if (v->headHeld == 0) continue;
        uncountHead(*v);
        delist(*v);
        v->evicted = true;
        victims.push_back(live.at(v));
      }
    }
    bool kept = true;
    for (auto& v : victims) {
      if (v == c) {
        close(c, true);
        kept = false;
        continue;
      }
      // Its own lock is not taken under another connection's: the loop closes it.
      net::post(v->home->io, [this, v] {
        base::MutexLock lock(v->mu);
        close(v, true);
      });
    }
    return kept;
  }
  void uncountHead(Live& c) BASE_REQUIRES(mu) {
    headMemory -= c.headHeld;
    c.headHeld = 0;
  }

  // Starts the request's task; the request holds its place in flight.
  // Starts the request's task; the request holds its place in flight. The task and its stack
  // are made when it first runs.
  void begin(const std::shared_ptr<Live>& c) {
    if (std::exchange(c->readyRun, false)) return run(c);
    schedule(c);
  }

  // Makes the task of a request about to run; false when no stack could be had.
  bool makeTask(const std::shared_ptr<Live>& c) {
    base::Result<TaskStack> stack = c->readyStack ? base::Result<TaskStack>(*c->readyStack) : takeStack();
    c->readyStack.reset();
    if (!stack) {
      base::Logf("http: no task for {}: {}", c->remoteAddr, stack.error().text);
      return false;
    }
    c->task = std::make_unique<Task>(*stack, [c] { c->keep = c->later ? ServeLater(*c) : ServeHead(*c); });
    return true;
  }

  // The task runs as soon as its account may take one of the threads' slots.
  void schedule(const std::shared_ptr<Live>& c) {
    bool now;
    {
      base::MutexLock lock(mu);
      now = running.TryTake(c->slotAccount);
      if (!now) running.Queue(c->slotAccount, [this, c] { run(c); });
    }
    if (now) run(c);
  }

  // Runs the task, which holds a thread's slot, until it ends or waits. An ended request
  // gives back its slots and stack and is listed to wait for its next head under one lock.
  void run(const std::shared_ptr<Live>& c) {
    if (!c->task && !makeTask(c)) {
      std::function<void()> next;
      {
        base::MutexLock lock(mu);
        next = running.Release(c->slotAccount);
      }
      if (next) net::defer(here(), std::move(next));
      c->keep = false;
      return end(c);
    }
    taskBegins();
    const bool ended = c->task->Resume();
    taskEnds();
    if (!ended) {
      std::function<void()> next;
      {
        base::MutexLock lock(mu);
        next = running.Release(c->slotAccount);
      }
      if (next) net::defer(here(), std::move(next));
      return armWait(c, c->task->Waiting());
    }
    TaskStack stack = c->task->TakeStack();
    c->task.reset();
    if (c->later) return awaitLater(c, stack);
    std::function<void()> nextRun, nextStart;
    base::MutexLock cl(c->mu);
    c->serving = false;
    bool listed = false;
    {
      base::MutexLock lock(mu);
      nextRun = running.Release(c->slotAccount);
      nextStart = inFlight.Release(c->slotAccount);
      keepStack(stack);
      if (c->keep && !core->closing.load()) {
        enlist(*c, waiting);
        listed = true;
      }
    }
    // Run by this thread once it is done here, waking no other.
    if (nextRun) net::defer(here(), std::move(nextRun));
    if (nextStart) net::defer(here(), std::move(nextStart));
    if (!c->keep) return close(c, false);
    if (!awaitHead(c, listed)) return;
    cl.Unlock();
    // A pipelined request that was already in the buffer: run by this thread once it is done
    // here, so that a long pipeline takes turns with the loop's other connections and never
    // deepens the thread's stack request by request.
    net::defer(here(), [this, c] { begin(c); });
  }

  // A stack of an ended task: kept for the next, or unmapped past a few.
  void keepStack(TaskStack stack) BASE_REQUIRES(mu) {
    if (spare.size() < threadCount) {
      spare.push_back(stack);
    } else {
      stack.Free();
    }
  }

  // A reply body that waits for its source (Response::SendLater) waits here without a task:
  // the request keeps its place in flight but gives back its thread's slot and its stack, and
  // a task runs again for its next pieces once the source wakes it, its time comes or the
  // client stirs.
  void awaitLater(const std::shared_ptr<Live>& c, TaskStack stack) {
    std::function<void()> next;
    {
      base::MutexLock lock(mu);
      next = running.Release(c->slotAccount);
      keepStack(stack);
    }
    if (next) net::defer(here(), std::move(next));
    BodySource* source = &c->later->LaterSource();
    armWait(c, {.kind = Task::Wait::Kind::Socket,
                .write = false,
                .deadline = c->later->Until(),
                .arm = [source](std::function<void()> resume) { source->Ready(std::move(resume)); }});
  }

  // Arms what the task that yielded (or the body that waits) waits for; once it is over, the
  // task runs again. An arm (an external wait, or one that something else may end before the
  // socket: a reply that stays open waits for its client and for its own news at once) goes
  // first, and the socket and the deadline only while the wait is not over yet, so that
  // whatever the arm was given is never called after the wait has moved on: whichever comes
  // first resumes the task.
  void armWait(const std::shared_ptr<Live>& c, const Task::Wait& waiting) {
    // A copy: the task may run again, and its wait be gone, before the arm returns.
    const Task::Wait w = waiting;
    uint64_t round;
    {
      base::MutexLock lock(c->mu);
      round = ++c->waitRound;
    }
    // The wake may come from any thread: the task runs again on the loop's.
    if (w.arm) w.arm([this, c, round] { net::post(c->home->io, [this, c, round] { wake(c, round, false); }); });
    base::MutexLock lock(c->mu);
    if (round != c->waitRound) return;
    if (w.kind == Task::Wait::Kind::Socket) {
      c->sd.async_wait(w.write ? net::posix::descriptor_base::wait_write : net::posix::descriptor_base::wait_read,
                       [this, c, round](const boost::system::error_code&) { wake(c, round, false); });
    }
    if (w.deadline) {
      c->waitTimer.expires_at(*w.deadline);
      c->waitTimer.async_wait([this, c, round](const boost::system::error_code& ec) {
        if (!ec) wake(c, round, true);
      });
    }
  }

  void wake(const std::shared_ptr<Live>& c, uint64_t round, bool timedOut) {
    {
      base::MutexLock lock(c->mu);
      if (round != c->waitRound) return;
      c->waitRound++;
      // Whatever ended the wait, the rest of it goes: a socket wait left armed would stay with
      // the reactor until the client next stirs, one more for each wait of a long reply.
      boost::system::error_code ignored;
      c->sd.cancel(ignored);
      c->waitTimer.cancel();
      if (c->task) c->task->SetTimedOut(timedOut);
    }
    schedule(c);
  }

  // The request is over: its task's stack goes back, its place in flight to the next, and
  // the connection waits for its next request or closes.
  void end(const std::shared_ptr<Live>& c) {
    std::function<void()> next;
    {
      base::MutexLock lock(mu);
      if (c->task) keepStack(c->task->TakeStack());
      next = inFlight.Release(c->slotAccount);
    }
    c->task.reset();
    c->later.reset();
    if (next) net::defer(here(), std::move(next));
    base::MutexLock lock(c->mu);
    c->serving = false;
    if (!c->keep) return close(c, false);
    if (!awaitHead(c)) return;
    lock.Unlock();
    begin(c);
  }

  base::Result<TaskStack> takeStack() {
    {
      base::MutexLock lock(mu);
      if (!spare.empty()) {
        TaskStack s = spare.back();
        spare.pop_back();
        return s;
      }
    }
    return TaskStack::Make(core->opt.stackSize * kStackFactor);
  }

  // Hands back the pages the kept stacks touched.
  void releaseStacks() BASE_REQUIRES(mu) {
    for (const TaskStack& s : spare) s.Release();
  }

  // Closes the connection. Unless hard, a close that must let the client read
  // the reply lingers first. A hard close resets the connection and frees its descriptor at
  // once.
  void close(const std::shared_ptr<Live>& c, bool hard) BASE_REQUIRES(c->mu) {
    if (c->closed) return;
    if (!hard && MustLinger(*c) && !c->lingering && !core->closing.load()) return linger(c);
    c->closed = true;
    c->timerRound++;
    c->timer.cancel();
    if (hard) {
      ::linger reset{1, 0};
      ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    {
      std::lock_guard lock(core->mu);
      boost::system::error_code ignored;
      c->sd.close(ignored);
      c->fd = -1;
      core->conns.erase(c.get());
      core->cv.notify_all();
    }
    bool trim = false;
    {
      base::MutexLock lock(mu);
      delist(*c);
      uncountHead(*c);
      live.erase(c.get());
      const bool burstOver = peak >= kTrimAfterPeak && live.size() <= peak / 4;
      const bool quiet = live.empty() && SteadyClock::now() - trimmedAt >= kTrimInterval;
      if (burstOver || quiet) {
        peak = live.size();
        trimmedAt = SteadyClock::now();
        trim = true;
        releaseStacks();
        live.rehash(0);  // the buckets the burst grew
      } else if (live.empty()) {
        // The last connection ended too soon after a trim: trim once the interval has passed.
        trimTimer.expires_at(trimmedAt + kTrimInterval);
        trimTimer.async_wait([this](const boost::system::error_code& ec) {
          {
            base::MutexLock lock(mu);
            if (ec || !live.empty()) return;
            peak = 0;
            trimmedAt = SteadyClock::now();
            releaseStacks();
            live.rehash(0);
          }
          base::ReleaseFreeMemory();
        });
      }
    }
    if (trim) {
      {
        std::lock_guard lock(core->mu);
        core->conns.rehash(0);
      }
      base::ReleaseFreeMemory();
    }
  }

  // Gives the client time to read the reply before the socket closes; what it still sends
  // is read and dropped meanwhile. A lingering connection is the first to go
  // when descriptors run short.
  void linger(const std::shared_ptr<Live>& c) BASE_REQUIRES(c->mu) {
    c->lingering = true;
    {
      base::MutexLock lock(mu);
      enlist(*c, lingering);
    }
    ::shutdown(c->fd, SHUT_WR);
    setDeadline(c, SteadyClock::now() + kLingerTime);
    drainLinger(c);
  }

  void drainLinger(const std::shared_ptr<Live>& c) {
    c->sd.async_wait(net::posix::descriptor_base::wait_read, [this, c](const boost::system::error_code& ec) {
      base::MutexLock lock(c->mu);
      if (c->closed) return;
      char sink[kDiscardPiece];
      for (;;) {
        ssize_t n = ec ? -1 : ::recv(c->fd, sink, sizeof sink, 0);
        if (n > 0 && (c->lingerBytes += uint64_t(n)) <= kMaxDrain) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !ec) return drainLinger(c);
        return close(c, false);
      }
    });
  }

  // From Shutdown: stops accepting and closes every connection that waits for a request.
  void closeWaiting() {
    net::post(acceptStrand, [this] { stopAccepting({}); });
    std::vector<std::shared_ptr<Live>> all;
    {
      base::MutexLock lock(mu);
      for (auto* list : {&waiting, &lingering}) {
        while (!list->empty()) {
          all.push_back(live.at(list->front()));
          delist(*all.back());
          all.back()->evicted = true;
        }
      }
    }
    for (auto& c : all) {
      base::MutexLock lock(c->mu);
      close(c, false);
    }
  }

  Core* core;
  const size_t threadCount;
  std::vector<std::unique_ptr<Reactor>> reactors;  // the loops; connections are handed round
  net::io_context& io;  // the first loop: the listener's, the trims', the shutdown's
  net::strand<net::io_context::executor_type> acceptStrand;  // the listener and its pauses
  std::atomic<size_t> nextReactor{0};
  std::vector<std::unique_ptr<Worker>> workers;  // grows under spareMu while they start
  std::mutex spareMu;
  std::condition_variable spareCv;
  Worker* watcher = nullptr;  // under spareMu: the spare thread that watches the drivers
  std::atomic<bool> watcherAsleep{false};
  std::atomic<bool> stopping{false};
  std::optional<net::posix::stream_descriptor> lsd;
  net::steady_timer pauseTimer;
  std::chrono::milliseconds pause{0};
  base::Mutex mu;
  Pool inFlight BASE_GUARDED_BY(mu);  // requests in flight, each on its task
  Pool running BASE_GUARDED_BY(mu);  // tasks on a thread
  std::vector<TaskStack> spare BASE_GUARDED_BY(mu);  // stacks of ended tasks, kept for the next ones
  size_t headMemory BASE_GUARDED_BY(mu) = 0;  // what the unfinished heads hold together
  net::steady_timer trimTimer BASE_GUARDED_BY(mu);  // a trim put off until kTrimInterval has passed
  std::unordered_map<Live*, std::shared_ptr<Live>> live BASE_GUARDED_BY(mu);
  std::list<Live*> waiting BASE_GUARDED_BY(mu);  // by the time each began to wait for a head, oldest first
  std::list<Live*> lingering BASE_GUARDED_BY(mu);  // closing after their replies
  size_t peak BASE_GUARDED_BY(mu) = 0;  // most live connections since memory was last trimmed
  SteadyClock::time_point trimmedAt BASE_GUARDED_BY(mu){};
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
  if (loop) {
    loop->StopThreads();
    base::MutexLock lock(loop->mu);
    for (detail::TaskStack& s : loop->spare) s.Free();
  }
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
      auto made = std::make_unique<Loop>(*core);
      if (base::Status started = made->StartThreads(); !started) {
        made->StopThreads();
        core->serving = false;
        return started;
      }
      core->loop = std::move(made);
    }
    loop = core->loop.get();
    loop->acceptEnded = false;
    net::post(loop->acceptStrand, [loop, fd = listener.Fd()] { loop->Start(fd); });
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

size_t DefaultThreads() {
  size_t cpus = 0;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = size_t(CPU_COUNT(&set));
#endif
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(cpus + 1, 3);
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
