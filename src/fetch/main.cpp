// vantry-fetch: sends one of the helper's outgoing requests, so that the helper itself links
// no HTTP or TLS library. Started by http::Client with its socket at descriptor 3 and nothing
// else, it reads one request frame, makes the request, writes one reply frame and ends
// (http/fetch_protocol.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "fetch/close.h"
#include "fetch/transfer.h"
#include "http/fetch_protocol.h"

namespace {

using namespace http::fetch;

// The most bytes of a request body the helper may send.
constexpr std::uint64_t kMaxRequestBody = 1ull << 30;

bool readAll(char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(kSocket, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= std::size_t(k);
  }
  return true;
}

bool sendAll(std::string_view s) {
  while (!s.empty()) {
#ifdef MSG_NOSIGNAL
    ssize_t k = ::send(kSocket, s.data(), s.size(), MSG_NOSIGNAL);
#else
    ssize_t k = ::send(kSocket, s.data(), s.size(), 0);
#endif
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    s.remove_prefix(std::size_t(k));
  }
  return true;
}

}  // namespace

int main() {
  fetch::CloseAllBut(kSocket);
  // The standard descriptors lead nowhere, so nothing a library prints there can land on a
  // connection that took their numbers.
  for (int fd = 0; fd < kSocket; ++fd) {
    if (::open("/dev/null", O_RDWR | O_CLOEXEC) != fd) return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  char head[kFrameHead];
  if (!readAll(head, sizeof head)) return 1;
  auto length = PayloadLength({head, sizeof head}, kRequestMark, kMaxRequestBody + kMaxRequestOverhead);
  if (!length) return 1;
  std::string payload(*length, '\0');
  if (!readAll(payload.data(), payload.size())) return 1;
  auto job = DecodeRequest(payload);
  if (!job) return 1;
  payload = std::string();
  Outcome out = fetch::Transfer(*job, kSocket);
  return sendAll(EncodeReply(out)) ? 0 : 1;
}
