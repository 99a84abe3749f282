/*
 * Carries out one HTTP request by handing it to a separate fetch program over a socket pair and
 * reading back one framed reply. Get and Post build a request and pass it to Do, which checks it,
 * starts a fresh program per call, and then runs a single poll loop that sends, receives and
 * watches for a stop or the deadline. Each call keeps its descriptors and child process to itself;
 * the program's path is the one piece of shared state, guarded by a mutex. UseFetchProgram affects
 * only requests that have not yet read the path.
 */
#include "http/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/child.h"
#include "base/pipe.h"
#include "http/fetch.h"
#include "http/fetch_protocol.h"

namespace http {

namespace {

using namespace std::chrono_literals;

// How long past the time-out the fetch program may take to report it before it is ended.
constexpr auto kReportGrace = 2s;
// The most bytes read from the program at once.
constexpr std::size_t kReadChunk = 64 << 10;

std::mutex programMu;
// The pointer leads to shared state: hold programMu for as long as it is used.
std::string* program() {
#ifdef VANTRY_FETCH_BUILT
  static std::string path = VANTRY_FETCH_BUILT;
#else
  static std::string path;
#endif
  return &path;
}

// RFC 9110 token characters: what a method or a header name may hold.
bool isToken(std::string_view s) {
  // all_of is true for an empty range, so emptiness needs its own refusal.
  if (s.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::ranges::all_of(s, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A header value must not end the line it is on, or it could add fields of its own.
bool isFieldValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; as a plain literal it would end before
  // it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A descriptor closed when the holder goes.
struct Owned {
  int fd = -1;
  Owned() = default;
  // A copy would close the same number twice, perhaps after another thread had reused it.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (fd >= 0) ::close(fd);
  }
};

// The fetch program of one request, ended (if it has not ended by itself) and reaped however
// the request ends.
struct Child {
  // Stays -1 until the start succeeds, so an earlier return has nothing to end.
  pid_t pid = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0) base::KillAndReap(pid);
  }
};

}  // namespace

void UseFetchProgram(std::string path) {
  std::lock_guard lock(programMu);
  *program() = std::move(path);
}

std::string FetchProgram() {
  std::lock_guard lock(programMu);
  // Returns a copy made under the lock, so a later change of path cannot disturb the caller.
  return *program();
}

std::string_view ClientResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(options) {}

Client::Client(std::chrono::milliseconds timeout) : options_{.timeout = timeout} {}

base::Result<ClientResponse> Client::Get(std::string url, std::stop_token stop) const {
  ClientRequest req;
  req.url = std::move(url);
  return Do(req, std::move(stop));
}

base::Result<ClientResponse> Client::Post(std::string url, std::string contentType, std::string body,
                                          std::stop_token stop) const {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  if (!contentType.empty()) req.headers.push_back({"Content-Type", std::move(contentType)});
  req.body = std::move(body);
  return Do(req, std::move(stop));
}

base::Result<ClientResponse> Client::Do(const ClientRequest& request, std::stop_token stop) const {
  const std::string what = fmt::format("{} {}", request.method, request.url);
  auto fail = [&](std::string_view reason, int code = 0) {
    return std::unexpected(base::Error{base::ErrKind::Other, fmt::format("{}: {}", what, reason), code});
  };

  if (!base::HasPrefixFoldASCII(request.url, "http://") && !base::HasPrefixFoldASCII(request.url, "https://")) {
    return fail("unsupported address: only http and https are spoken");
  }
  if (!isToken(request.method)) return fail("invalid method");
  for (const auto& h : request.headers) {
    if (!isToken(h.name) || !isFieldValue(h.value)) return fail(fmt::format("invalid header field {:?}", h.name));
  }
  if (stop.stop_requested()) return fail("cancelled", ECANCELED);
  const std::string path = FetchProgram();
  if (path.empty()) return fail("no fetch program");

  const auto start = std::chrono::steady_clock::now();
  const bool timed = options_.timeout.count() > 0;
  // With a 30 s time-out this lies 32 s ahead, leaving the program time to report the time-out
  // itself. Unused when the time-out is zero.
  const auto deadline = start + options_.timeout + kReportGrace;
  const std::string frame = fetch::EncodeRequest(request, options_);

  // A stop wakes the wait below through this pipe.
  Owned wakeIn, wakeOut;
  {
    int fds[2];
    if (base::CloseOnExecPipe(fds) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)), errno);
    wakeIn.fd = fds[0];
    wakeOut.fd = fds[1];
  }
  // Declared before child, so on return the program is reaped first and this end closes
  // afterwards.
  Owned mine;
  Child child;
  {
    int fds[2];
    if (auto made = base::SocketPair(fds); !made) return fail(made.error().text, made.error().code);
    mine.fd = fds[0];
    // Closed at the end of this block: were our copy to stay open, the program's exit would not
    // show up as end of stream.
    Owned theirs;
    theirs.fd = fds[1];
    auto pid = base::StartWithSocket(path, theirs.fd, fetch::kSocket);
    if (!pid) return fail(pid.error().text, pid.error().code);
    child.pid = *pid;
  }
  // Without this a full or empty socket could hold up send or recv, and neither a stop nor the
  // deadline would be noticed.
  if (::fcntl(mine.fd, F_SETFL, ::fcntl(mine.fd, F_GETFL) | O_NONBLOCK) != 0) {
    return fail(fmt::format("fetch program socket: {}", std::strerror(errno)), errno);
  }
  // Declared after wakeOut, so it is unregistered before that descriptor closes. If the stop came
  // since the check above, the callback runs right here and its byte waits in the pipe for poll.
  std::stop_callback wake(stop, [fd = wakeOut.fd] { (void)!::write(fd, "x", 1); });

  const std::uint64_t most = fetch::MaxReplyPayload(request.limit);
  std::size_t sent = 0;
  std::string in;
  std::optional<std::uint64_t> length;  // the reply's payload length, once its head arrived
  for (;;) {
    if (stop.stop_requested()) return fail("cancelled", ECANCELED);
    int wait = -1;
    if (timed) {
      // Rounded up so that 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(fmt::format("timed out after {} ms", options_.timeout.count()), ETIMEDOUT);
      // Capped to fit poll's int; a longer wait merely goes round the loop again.
      wait = int(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    // POLLOUT is asked for only while bytes remain, since a writable socket would otherwise make
    // poll return at once, over and over.
    pollfd fds[2] = {{mine.fd, short(POLLIN | (sent < frame.size() ? POLLOUT : 0)), 0}, {wakeIn.fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(fmt::format("poll: {}", std::strerror(errno)), errno);
    if (ready == 0) continue;
    // Looked at before the socket, so a stop wins over a reply that arrives in the same wake-up.
    if (fds[1].revents != 0) return fail("cancelled", ECANCELED);
    if (sent < frame.size() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
#ifdef MSG_NOSIGNAL
      // A program that has already ended then yields an error here instead of a SIGPIPE that could
      // kill this process.
      ssize_t k = ::send(mine.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
#else
      ssize_t k = ::send(mine.fd, frame.data() + sent, frame.size() - sent, 0);
#endif
      if (k > 0) {
        sent += std::size_t(k);
      } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The program took no more: what it said before it ended, if anything, is read below.
        sent = frame.size();
      }
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    // Read straight into the reply: a caller may run on a small stack.
    const std::size_t had = in.size();
    in.resize(had + kReadChunk);
    ssize_t k = ::recv(mine.fd, in.data() + had, kReadChunk, 0);
    // Trims back to the bytes received; after a failed recv, k is -1 and the size returns to what
    // it was.
    in.resize(had + std::size_t(std::max<ssize_t>(k, 0)));
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (k <= 0) return fail("the fetch program ended without a reply");
    // Checked once, as soon as the head is complete, so an announced length above `most` is
    // refused before its payload is gathered.
    if (!length && in.size() >= fetch::kFrameHead) {
      auto announced = fetch::PayloadLength(in, fetch::kReplyMark, most);
      if (!announced) return fail(fmt::format("the fetch program broke the protocol: {}", announced.error().text));
      length = *announced;
    }
    if (length && in.size() >= fetch::kFrameHead + *length) break;
  }
  // The loop ends only with length set, so the dereference holds. One recv may bring more than the
  // frame, which counts as a failure.
  if (in.size() > fetch::kFrameHead + *length)
    return fail("the fetch program broke the protocol: bytes after the reply");
  auto out = fetch::DecodeReply(std::string_view(in).substr(fetch::kFrameHead), request.limit);
  if (!out) return fail(fmt::format("the fetch program broke the protocol: {}", out.error().text));
  // A well-formed reply can still report a failed request; its reason and code go to the caller.
  if (!out->ok) return fail(out->reason, out->code);
  return std::move(out->response);
}

}  // namespace http
