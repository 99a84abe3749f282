#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/socket_sys.h"

namespace http::sys {

namespace {
constexpr uint64_t kSendFileMax = 1 << 30;
}  // namespace

int AcceptConnection(int listenFd) {
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return -1;
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) < 0) {
    int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

ssize_t SendVec(int sock, const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = count;
  return ::sendmsg(sock, &msg, 0);  // the socket has SO_NOSIGPIPE
}

ssize_t SendFileSome(int sock, int fd, off_t* offset, uint64_t count) {
  // The BSD form reports the bytes sent in len also when it fails with EAGAIN or EINTR.
  off_t len = off_t(std::min(count, kSendFileMax));
  int rc = ::sendfile(fd, sock, *offset, &len, nullptr, 0);
  *offset += len;
  if (rc < 0 && len > 0 && (errno == EAGAIN || errno == EINTR)) return ssize_t(len);
  if (rc < 0) return -1;
  return ssize_t(len);
}

int HoldPartialSegments(int sock, bool on) {
  // The BSD form of the hold; the socket keeps TCP_NODELAY, so what waits once it is cleared
  // leaves with the stack's next send.
  int v = on ? 1 : 0;
  return ::setsockopt(sock, IPPROTO_TCP, TCP_NOPUSH, &v, sizeof v);
}

ssize_t SocketToPipe(int, int, size_t) {
  errno = ENOSYS;  // no splice: the body is read into memory
  return -1;
}

}  // namespace http::sys
