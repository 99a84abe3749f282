// The state the engine's parts share: the server's core (handler, options, the wake-up pipe,
// the live connections) and one connection's state. Private to the engine (src/http): the
// event loop (server.cpp) accepts connections and waits for their request heads, the
// connection steps (connection.cpp) parse heads and serve requests in worker slots (pool.cpp),
// the framing (framing.cpp) writes their replies.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "http/message.h"
#include "http/server.h"
#include "http/stream.h"

namespace http::detail {

// An unread request body up to this size is read and dropped so the connection can serve
// the next request; a larger one closes the connection instead.
inline constexpr uint64_t kMaxDrain = 256 * 1024;
// Read buffer while a handler reads a body in large pieces; kept between requests up to
// kKeptReadBuffer.
inline constexpr size_t kBodyReadBuffer = 64 * 1024;
inline constexpr size_t kKeptReadBuffer = 16 * 1024;
// Most bytes the read buffer holds: a header of kMaxHeaderBytes and one read past it. Beast
// bounds only the header itself; a chunk line or trailer section that needs more than this
// fails the body instead of growing the buffer without end.
inline constexpr size_t kMaxReadBuffer = kMaxHeaderBytes + kBodyReadBuffer;

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct Conn;

struct Loop;

class ConnResponse;

struct Core : std::enable_shared_from_this<Core> {
  Core(Handler h, ServerOptions o);
  ~Core();

  const Handler handler;
  const ServerOptions opt;
  // Readable from the first Shutdown on, and never drained: every wait that includes it
  // wakes at once from then on.
  int wakeRead = -1, wakeWrite = -1;
  int pipeError = 0;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;             // a Serve call holds the listener open
  std::unordered_set<Conn*> conns;  // live connections; their sockets are closed under mu
  std::unique_ptr<Loop> loop;       // from the first Serve on (server.cpp)
};

// What a request's head turned out to be, once it has been read and checked.
struct Head {
  // The reply the engine owes instead of serving the request (431, 400, ...); 0 when the
  // request is to be served, -1 when the connection just closes.
  int refusal = 0;
  std::string text;
  Request req;
  Admission admission;
};

// One connection. The event loop owns it while it waits for a head; a worker owns it while a
// request is served.
struct Conn {
  // Out of line, where ConnResponse is whole.
  Conn(std::shared_ptr<Core> k, int socket, std::string remote);
  ~Conn();

  std::shared_ptr<Core> core;
  int fd;  // -1 once closed; changed only under core->mu
  std::string remoteAddr;
  Stream stream;
  boost::beast::flat_buffer buf{kMaxReadBuffer};
  std::optional<Parser> parser;
  Head head;             // the request whose head was read last
  size_t headBytes = 0;  // bytes of the current head the parser has taken
  bool served = false;  // a request was served: the next head waits idle first
  bool expectContinue = false;
  bool continueSent = false;
  bool bodyFailed = false;
  bool replyStarted = false;  // reply bytes have gone out for the current request
  // Once a body with a length is read past the parser (moved into a pipe), the body bytes
  // still to come: the buffer's bytes first, then the socket's. The parser then never sees
  // the rest of the body.
  std::optional<uint64_t> rawLeft;
  // The reply whose body its handler handed over (Response::SendLater), while that body is
  // sent; its request's head and parser are gone by then.
  std::unique_ptr<ConnResponse> later;
};

}  // namespace http::detail
