// The HTTP/1.1 engine: waiting costs no thread, work does. An event loop (Boost.Asio) on a
// few threads accepts connections, reads request heads and waits on idle keep-alive
// connections; a request whose whole head has arrived and passed the checks runs its plain
// blocking handler on a task of its own (task.h), and whenever the handler would wait for the
// client (a body, a reply or a file the socket does not take yet) the task gives its thread
// back and the loop resumes it once the socket is ready. Reads honour a header deadline and
// an idle deadline; a graceful shutdown lets requests in flight finish. Boost.Beast parses and
// serialises every byte; handlers see only Request and Response (message.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/listener.h"
#include "http/message.h"

namespace http {

// Time to read a request's header once its first byte is awaited (from the connection's
// accept for its first request, from the first byte of each later one).
inline constexpr std::chrono::milliseconds kHeaderTimeout = std::chrono::seconds(10);
// Time a keep-alive connection may wait for its next request.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(120);
// Time an unread request body is drained after the reply, so that the connection can carry
// the next request; a body that takes longer closes the connection.
inline constexpr std::chrono::milliseconds kDrainTimeout = std::chrono::seconds(1);
// The grace the program gives requests in flight when it stops.
inline constexpr std::chrono::milliseconds kShutdownGrace = std::chrono::seconds(5);
// Largest request header accepted (request line and fields). Browsers send every cookie of
// 127.0.0.1 whatever the port, so this is generous; a larger header gets 431.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// Stack of each request's task. Handlers run on it: they must not recurse deeply or keep
// large buffers on the stack (walk trees with explicit stacks, put buffers on the heap). Only
// the pages a task touches take memory.
inline constexpr size_t kConnectionStackSize = 256 * 1024;
// Stack of each of the engine's threads, which run the event loop (heads, admission, the
// tasks' switches) but no handler.
inline constexpr size_t kThreadStackSize = 128 * 1024;
// Requests in flight at once at most, each on a task of its own. A task that waits for its
// client (a body that trickles in, a reply read slowly, a stalled upload) holds no thread,
// only its stack's touched pages; this bounds those however many clients connect.
inline constexpr size_t kWorkers = 256;
// Requests one account has in flight at most. Its long transfers (downloads, uploads) hold no
// thread, so this is room for many of them beside its next click; past it its further
// requests wait, holding no task, for one of its own to end.
inline constexpr size_t kWorkersPerAccount = 64;
// Requests that strangers (a token whose account is not linked here) and unknown callers have
// in flight at most, all of them together: they share this one small budget, never the
// linked accounts' or the settings page's.
inline constexpr size_t kStrangerWorkers = 8;
// Bytes that all unfinished request heads together may hold in the engine's buffers; past it
// the connection whose head has waited longest is reset first.
inline constexpr size_t kHeadMemory = 64u << 20;
// Largest body of an unknown caller's request that the event loop reads before its task
// starts; a task never waits for such a caller's bytes, except for a small body it asked for
// with "100 Continue", within the header deadline.
inline constexpr size_t kMaxUnknownBody = 64 * 1024;
// Descriptors kept free for the handlers' own files: past the limit less these, new
// connections make room by closing the ones that matter least (lingering, then idle).
inline constexpr size_t kSpareDescriptors = 64;

// The engine's threads by default: one per processor this process may run on, and one more,
// at least three. Tasks run on all but one of them at once, so one is always free for the
// event loop.
size_t DefaultThreads();

// Who a request acts for, as the service decides once the request's head has arrived and
// passed the engine's checks, before a worker takes it.
struct Admission {
  // A known caller (a linked account, the person at this computer) may keep its request
  // waiting within the idle deadline: a body that trickles in, a reply read slowly. An
  // unknown caller (a stranger included) never does: its body (up to kMaxUnknownBody) is read
  // on the event loop first, within the header deadline, a read or write of its request that
  // would wait ends the connection, and all unknown callers share strangerWorkers.
  bool known = true;
  // An unknown caller whose route takes requests from anyone (a link request): when it waits
  // for "100 Continue" before its small body, the loop sends the go-ahead and gathers the body
  // first. Any other unknown caller gets its go-ahead only when its handler reads the body.
  bool open = false;
  // The account a known caller's requests count against (at most workersPerAccount in
  // flight, and its share of the threads); "" counts against none.
  std::string account{};
};
// Decides a request's Admission from its head. Runs on the event loop: it must not wait.
using Admit = std::function<Admission(const Request&)>;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  // Also the longest a request body or a reply may go without progress.
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds drainTimeout = kDrainTimeout;
  size_t stackSize = kConnectionStackSize;
  size_t workers = kWorkers;
  size_t workersPerAccount = kWorkersPerAccount;
  size_t strangerWorkers = kStrangerWorkers;
  size_t headMemory = kHeadMemory;
  // Threads of the engine, at most workers + 1; 0: DefaultThreads().
  size_t threads = 0;
  // Without one, every request is known and counts against no account.
  Admit admit{};
};

namespace detail {
struct Core;
}

// Serves one handler. Request bodies and replies have no overall deadline, so large uploads
// and downloads are never cut while they make progress; one that stalls for the idle time is
// cut. No exception ever leaves a worker. Thread-safe: Shutdown may be called from any thread
// while Serve runs.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down without grace if that has not happened, then waits until every connection has
  // ended and every worker and the event loop have stopped (a handler that never returns once
  // its socket is cut blocks this).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on listener until Shutdown, serving them on the event loop and the
  // workers. Returns success when, and only when, Shutdown ended it (also when Shutdown came
  // first; the listener is then closed at once); an error when accepting failed for good.
  // Requests in flight may still run when it returns: Shutdown waits for them.
  base::Status Serve(Listener listener);

// Serves one already-connected stream socket on the calling thread, exactly as a connection
  // that Serve accepted, until the connection ends; fd is then closed (it is taken over in
  // any case); its requests are served on the calling thread, outside the pool. The connection
// counts as live for Shutdown. For tests and fuzzing that bring a
  // socket of their own, such as one end of a socketpair(2).
  void ServeSocket(int fd);

  // Closes the listener at once (new connections are refused), closes idle connections, and
  // lets requests in flight (and those whose head has arrived) finish within grace; after
  // that it cuts the connections still open (shutdown(2) on their sockets) and returns an
  // error that says how many. Later calls cut what is left again.
  base::Status Shutdown(std::chrono::milliseconds grace);

 private:
  std::shared_ptr<detail::Core> core_;
};

// Raises the process's soft limit on open descriptors to its hard limit (at most to
// kDescriptorCeiling), so that idle connections cannot crowd out the ones that work.
inline constexpr size_t kDescriptorCeiling = 1 << 16;
void RaiseDescriptorLimit();

}  // namespace http
