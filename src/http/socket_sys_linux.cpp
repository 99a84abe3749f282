#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>

#include "http/socket_sys.h"

namespace http::sys {

namespace {
// sendfile(2) on Linux moves at most this much in one call.
constexpr uint64_t kSendFileMax = 0x7ffff000;
}  // namespace

int AcceptConnection(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

ssize_t SendVec(int sock, const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = size_t(count);
  return ::sendmsg(sock, &msg, MSG_NOSIGNAL);
}

ssize_t SendFileSome(int sock, int fd, off_t* offset, uint64_t count) {
  // A broken connection gives EPIPE here and may raise SIGPIPE; workers block it.
  return ::sendfile(sock, fd, offset, size_t(std::min(count, kSendFileMax)));
}

int HoldPartialSegments(int sock, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

ssize_t SocketToPipe(int sock, int pipeWrite, size_t count) {
  return ::splice(sock, nullptr, pipeWrite, nullptr, count, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

}  // namespace http::sys
