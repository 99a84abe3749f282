// The HTTP engine itself: raw bytes as a client sends them, in through one end of a socket
// pair, served by the real connection code (Server::ServeSocket) with a few handlers that
// read bodies in pieces, stream replies, answer short or throw. Whatever arrives, the engine
// must answer in HTTP or close, and never crash, leak or hang.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "check.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;

// The most input bytes served: all of them must fit in the socket's buffer at once, since
// they are written before the engine reads.
constexpr size_t kMaxInput = 64 * 1024;

// Reads the whole body in pieces of the query's "n" bytes (default 7), answering each.
void echo(http::Request& r, http::Response& w) {
  size_t n = 7;
  std::string q = r.Query("n");
  std::from_chars(q.data(), q.data() + q.size(), n);
  n = std::clamp<size_t>(n, 1, 4096);
  std::string buf(n, '\0');
  for (;;) {
    auto got = r.body->Read(buf.data(), n);
    if (!got) {
      http::PlainText(w, 400, got.error().text);
      return;
    }
    if (*got == 0) return;
    if (!w.Write(std::string_view(buf.data(), *got))) return;
  }
}

http::Handler handler() {
  http::Router r;
  r.Handle("GET", "/v1/status", [](http::Request&, http::Response& w) { http::PlainText(w, 200, "ok"); });
  r.Handle("POST", "/echo", echo);
  r.Handle("PUT", "/files/", echo);
  r.Handle("GET", "/big", [](http::Request&, http::Response& w) {
    std::string part(1000, 'x');
    for (int i = 0; i < 6; ++i)
      if (!w.Write(part)) return;
  });
  r.Handle("GET", "/short", [](http::Request&, http::Response& w) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("abc");
  });
  r.Handle("", "/throw", [](http::Request&, http::Response&) { throw std::runtime_error("handler failed"); });
  return r;
}

http::Server& server() {
  static http::Server* s = [] {
    ::signal(SIGPIPE, SIG_IGN);
    http::ServerOptions o;
    // Every input is in the socket before serving starts; a wait could only be for bytes that
    // never come, so it is kept short.
    o.headerTimeout = 200ms;
    o.idleTimeout = 200ms;
    o.drainTimeout = 50ms;
    return new http::Server(handler(), o);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  size = std::min(size, kMaxInput);
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  int buffer = int(kMaxInput * 2);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::write(fds[0], data + sent, size - sent);
    Check(n > 0, "the input fits the socket");
    sent += size_t(n);
  }
  ::shutdown(fds[0], SHUT_WR);

  server().ServeSocket(fds[1]);  // returns when the connection has ended, its socket closed

  // A reply, when there is one, is HTTP from its first byte.
  std::string reply;
  char buf[16384];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
  Check(reply.empty() || reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "),
        "the engine answers in HTTP");
  ::close(fds[0]);
  return 0;
}
