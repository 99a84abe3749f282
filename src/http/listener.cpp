#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <utility>

namespace http {

namespace {

// The kernel caps this at its own maximum; a deep queue keeps bursts of page loads from
// being refused while the event loop catches up.
constexpr int kBacklog = 4096;

}  // namespace

base::Result<Listener> ListenOn(int port) {
  const std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  if (port < 0 || port > 65535) {
    return std::unexpected(base::Error{base::ErrKind::Other, where + ": invalid port", EINVAL});
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::FailErrno(where + ": socket");
  auto fail = [&](std::string_view step) {
    int code = errno;
    ::close(fd);
    return base::FailSys(code, where + ": " + std::string(step));
  };
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return fail("fcntl");
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) return fail("fcntl");
  // Lets a restarted helper take its port back while old connections linger in TIME_WAIT;
  // a port that another socket listens on still fails to bind.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail("setsockopt");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("bind");
  if (::listen(fd, kBacklog) < 0) return fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return fail("getsockname");
  return Listener(fd, ntohs(addr.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<Listener> Listen(int first) {
  const int tries = first == 0 ? 1 : kPortsTried;
  base::Error last;
  for (int i = 0; i < tries; i++) {
    auto l = ListenOn(first + i);
    if (l) return l;
    last = std::move(l.error());
  }
  last.text = fmt::format("no free port from {}: {}", first, last.text);
  return std::unexpected(std::move(last));
}

}  // namespace http
