// The HTTP/1.1 engine: one thread per connection running plain blocking handlers, reads that
// honour a header deadline and an idle deadline, and a graceful shutdown that lets requests in
// flight finish. Boost.Beast parses and serialises every byte; handlers see only Request and
// Response (message.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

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
// Stack of each connection thread. Handlers run on it: they must not recurse deeply or keep
// large buffers on the stack (walk trees with explicit stacks, put buffers on the heap).
inline constexpr size_t kConnectionStackSize = 256 * 1024;
// Connections served at once. A person's browser never comes near it; past it, new
// connections wait in the listener's queue until one ends, so threads and descriptors are
// never exhausted by a flood of idle or slow clients.
inline constexpr size_t kMaxConnections = 1024;

struct ServerOptions {
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  // Also the longest a request body or a reply may go without progress.
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds drainTimeout = kDrainTimeout;
  size_t stackSize = kConnectionStackSize;
  size_t maxConnections = kMaxConnections;
};

namespace detail {
struct Core;
}

// Serves one handler. Request bodies and replies have no overall deadline, so large uploads
// and downloads are never cut while they make progress; one that stalls for the idle time is
// cut. No exception ever leaves a connection's thread. Thread-safe: Shutdown may be called
// from any thread while Serve runs.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down without grace if that has not happened, then waits until every connection
  // thread has ended (a handler that never returns once its socket is cut blocks this).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on listener until Shutdown, each served by its own thread. Returns
  // success when, and only when, Shutdown ended it (also when Shutdown came first; the
  // listener is then closed at once); an error when accepting failed for good.
  base::Status Serve(Listener listener);

  // Serves one already-connected stream socket on the calling thread, exactly as a connection
  // that Serve accepted, until the connection ends; fd is then closed (it is taken over in
  // any case). The connection counts as live for Shutdown. For tests and fuzzing that bring a
  // socket of their own, such as one end of a socketpair(2).
  void ServeSocket(int fd);

  // Closes the listener at once (new connections are refused), closes idle connections, and
  // lets requests in flight finish within grace; after that it cuts the connections still
  // open (shutdown(2) on their sockets) and returns an error that says how many. Returns when
  // every connection thread has ended or been cut. Later calls cut what is left again.
  base::Status Shutdown(std::chrono::milliseconds grace);

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace http
