// The HTTP/1.1 engine: waiting costs no thread, work does. An event loop (Boost.Asio) accepts
// connections, reads request heads and waits on idle keep-alive connections; a request whose
// whole head has arrived and passed the checks takes one of a bounded number of worker slots
// and runs its plain blocking handler on the loop thread that read the head, and the
// connection then waits for its next request on the loop again, holding no thread. Reads honour a header deadline and
// an idle deadline; a graceful shutdown lets requests in flight finish. Boost.Beast parses and serialises every byte;
// handlers see only Request and Response (message.h).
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
// Stack of each worker thread. Handlers run on it: they must not recurse deeply or keep
// large buffers on the stack (walk trees with explicit stacks, put buffers on the heap).
inline constexpr size_t kConnectionStackSize = 256 * 1024;
// Requests served at once at most. The event loop runs on one thread more than this, so one
// thread is always free to accept and read heads however many requests are being served;
// connections that wait for a request hold none, so this bounds the threads however many
// clients connect.
inline constexpr size_t kWorkers = 32;
// Workers one account holds at most at once. A token holder's stalled upload holds a worker
// until its idle deadline; with this cap one account's stalled transfers leave the other
// workers to everyone else, and its further requests wait (holding no thread) for its own.
inline constexpr size_t kWorkersPerAccount = 8;
// Largest body of an unknown caller's request that the event loop reads before a worker
// takes the request; a worker never waits for such a caller's bytes.
inline constexpr size_t kMaxUnknownBody = 64 * 1024;
// Descriptors kept free for the handlers' own files: past the limit less these, new
// connections make room by closing the ones that have waited longest for a request head.
inline constexpr size_t kSpareDescriptors = 64;

// Who a request acts for, as the service decides once the request's head has arrived and
// passed the engine's checks, before a worker takes it.
struct Admission {
  // A known caller (one the service can name) may keep a worker waiting within the idle
  // deadline: a body that trickles in, a reply read slowly. An unknown caller never does:
  // its body (up to kMaxUnknownBody) is read on the event loop first, within the header
  // deadline, and a read or write of its request that would wait ends the connection.
  bool known = true;
  // An unknown caller whose route takes requests from anyone (a link request): when it waits
  // for "100 Continue" before its small body, the loop sends the go-ahead and gathers the body
  // first. Any other unknown caller gets its reply without a go-ahead.
  bool open = false;
  // The account whose workers the request counts against (at most workersPerAccount at
  // once); "" counts against none.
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
