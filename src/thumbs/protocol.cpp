#include "thumbs/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace thumbs {

namespace {

// Marks each record, so a stray byte stream is told from a conversation.
constexpr std::uint32_t kRequestMagic = 0x31485456;  // "VTH1"
constexpr std::uint32_t kReplyMagic = 0x31525456;    // "VTR1"

struct RequestRecord {
  std::uint32_t magic;
  std::uint32_t size;
  std::uint64_t fileSize;
};

struct ReplyRecord {
  std::uint32_t magic;
  std::uint32_t answer;
  std::uint32_t length;
  std::uint32_t retiring;
};

// A message of one record with room for one descriptor. Neither copied nor moved: msg points
// into it.
struct OneRecord {
  OneRecord(void* record, std::size_t size) : iov{record, size} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  OneRecord(const OneRecord&) = delete;
  OneRecord& operator=(const OneRecord&) = delete;
  iovec iov;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

base::Status sendAll(int sock, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(sock, p, n, kSendFlags);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return base::FailErrno("send to decoder");
    p += k;
    n -= std::size_t(k);
  }
  return {};
}

// Reads exactly n bytes unless the deadline passes or the peer ends first.
base::Status readAll(int sock, char* p, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("decoder did not answer in time");
    pollfd pfd{sock, POLLIN, 0};
    int ready = ::poll(&pfd, 1, int(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::FailErrno("poll decoder");
    if (ready == 0) continue;
    ssize_t k = ::recv(sock, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::FailErrno("read from decoder");
    if (k == 0) return base::Fail("decoder ended");
    p += k;
    n -= std::size_t(k);
  }
  return {};
}

}  // namespace

bool ValidSize(std::uint32_t size) { return std::ranges::find(kSizes, size) != kSizes.end(); }

base::Status SendRequest(int sock, int file, const Request& req) {
  RequestRecord rec{kRequestMagic, req.size, req.fileSize};
  OneRecord m(&rec, sizeof rec);
  msghdr& msg = m.msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &file, sizeof file);
  for (;;) {
    ssize_t k = ::sendmsg(sock, &msg, kSendFlags);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::FailErrno("send to decoder");
    // A stream socket takes a record this small whole, or not at all while the peer lives.
    if (std::size_t(k) != sizeof rec) return base::Fail("short send to decoder");
    return {};
  }
}

base::Result<Reply> ReceiveReply(int sock, std::chrono::steady_clock::time_point deadline) {
  ReplyRecord rec{};
  BASE_TRY(readAll(sock, reinterpret_cast<char*>(&rec), sizeof rec, deadline));
  if (rec.magic != kReplyMagic) return base::Fail("decoder broke the protocol");
  Reply reply;
  reply.retiring = rec.retiring != 0;
  if (rec.answer == std::uint32_t(Answer::Refused)) {
    if (rec.length != 0) return base::Fail("decoder broke the protocol");
    return reply;
  }
  if (rec.answer != std::uint32_t(Answer::Picture) || rec.length == 0 || rec.length > kMaxPictureBytes) {
    return base::Fail("decoder broke the protocol");
  }
  reply.answer = Answer::Picture;
  reply.png.resize(rec.length);
  BASE_TRY(readAll(sock, reply.png.data(), rec.length, deadline));
  return reply;
}

base::Result<Received> ReceiveRequest(int sock) {
  RequestRecord rec{};
  OneRecord m(&rec, sizeof rec);
  msghdr& msg = m.msg;
  ssize_t k;
  do {
    k = ::recvmsg(sock, &msg, MSG_WAITALL);
  } while (k < 0 && errno == EINTR);
  if (k == 0) return base::Fail("helper closed the socket", base::ErrKind::NotFound);
  if (k < 0) return base::FailErrno("read request");
  // The descriptor, if one came, is owned from here on, whatever else is wrong.
  Received got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (!got.file.Valid()) {
        got.file = paths::Fd(fd);
      } else {
        ::close(fd);
      }
    }
  }
  if (std::size_t(k) != sizeof rec || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || rec.magic != kRequestMagic ||
      !got.file.Valid()) {
    return base::Fail("malformed request", base::ErrKind::BadRequest);
  }
  got.req = Request{rec.size, rec.fileSize};
  return got;
}

base::Status SendReply(int sock, Answer answer, std::string_view png, bool retiring) {
  if (answer == Answer::Refused) png = {};
  if (png.size() > kMaxPictureBytes) return base::Fail("picture too large");
  ReplyRecord rec{kReplyMagic, std::uint32_t(answer), std::uint32_t(png.size()), retiring ? 1u : 0u};
  BASE_TRY(sendAll(sock, reinterpret_cast<const char*>(&rec), sizeof rec));
  return sendAll(sock, png.data(), png.size());
}

}  // namespace thumbs
