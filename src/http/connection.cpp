#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdint>
#include <exception>
#include <mutex>

#include "base/log.h"
#include "http/framing.h"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// When the connection closes with request bytes unread, it waits this long for the client
// to see the reply before the close turns into a reset.
constexpr auto kLingerTime = 500ms;

// Whether the Transfer-Encoding values name exactly one coding, chunked.
bool onlyChunked(const std::vector<std::string_view>& values) {
  int codings = 0;
  for (const auto& v : values) {
    for (auto part : bhttp::token_list(v)) {
      if (!beast::iequals(part, "chunked")) return false;
      codings++;
    }
  }
  return codings == 1;
}

// Splits and decodes the request target. False for a target no handler could make sense of.
bool parseTarget(Request& req) {
  std::string_view t = req.target;
  if (t.starts_with('/')) {
    size_t q = t.find('?');
    req.rawPath = t.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery = t.substr(q + 1);
  } else {
    // The absolute form names the host itself, which then counts instead of the Host field.
    auto u = boost::urls::parse_absolute_uri(t);
    if (!u || !u->has_authority() || !beast::iequals(u->scheme(), "http")) return false;
    req.host = u->encoded_host_and_port();
    req.rawPath = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    req.rawQuery = u->encoded_query();
  }
  auto path = boost::urls::make_pct_string_view(req.rawPath);
  if (!path) return false;
  req.path = path->decode();
  return true;
}

bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool isOptionsStar(const Request& req) { return req.target == "*" && req.method == "OPTIONS"; }

// One body read into the buffer the parser points at. Beast throws when a trailer field is
// larger than it can store: false then, and the body is lost.
bool readBodySome(Conn& c, error_code& ec) {
  try {
    bhttp::read_some(c.stream, c.buf, *c.parser, ec);
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

std::unexpected<base::Error> failBody(Conn& c, const error_code& ec) {
  c.bodyFailed = true;
  return base::Fail("read body: " + ec.message(), base::ErrKind::BadRequest);
}

// Reads body bytes into out until some arrive or the body ends (0). With stall set, each wait
// for the client may last that long; without, the read deadline already set holds.
base::Result<size_t> readBodyPiece(Conn& c, char* out, size_t n, std::optional<std::chrono::milliseconds> stall) {
  Parser& p = *c.parser;
  p.eager(true);
  for (;;) {
    if (stall) c.stream.SetReadDeadline(SteadyClock::now() + *stall);
    p.get().body().data = out;
    p.get().body().size = n;
    error_code ec;
    if (!readBodySome(c, ec)) {
      p.get().body().data = nullptr;
      c.bodyFailed = true;
      return base::Fail("read body: a trailer field is too large");
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - p.get().body().size;
    p.get().body().data = nullptr;
    if (ec) return failBody(c, ec);
    if (got > 0 || p.is_done()) return got;
  }
}

// Whether the whole request body has been read.
bool bodyDone(const Conn& c) { return c.rawLeft ? *c.rawLeft == 0 : c.parser->is_done(); }

// Reads body bytes past the parser (Conn::rawLeft): from the buffer while it holds some, else
// from the socket, never beyond the body. Deadlines as readBodyPiece.
base::Result<size_t> readRawPiece(Conn& c, char* out, size_t n, std::optional<std::chrono::milliseconds> stall) {
  n = size_t(std::min<uint64_t>(n, *c.rawLeft));
  if (n == 0) return 0;
  size_t got = 0;
  if (c.buf.size() > 0) {
    got = boost::asio::buffer_copy(boost::asio::buffer(out, n), c.buf.data());
    c.buf.consume(got);
  } else {
    if (stall) c.stream.SetReadDeadline(SteadyClock::now() + *stall);
    error_code ec;
    got = c.stream.read_some(boost::asio::buffer(out, n), ec);
    if (ec == boost::asio::error::eof) ec = bhttp::error::partial_message;
    if (ec) return failBody(c, ec);
  }
  *c.rawLeft -= got;
  return got;
}

// Reads body bytes into out until some arrive or the body ends (0), through the parser or
// past it.
base::Result<size_t> readBody(Conn& c, char* out, size_t n, std::optional<std::chrono::milliseconds> stall) {
  if (bodyDone(c)) return 0;
  if (c.rawLeft) return readRawPiece(c, out, n, stall);
  return readBodyPiece(c, out, n, stall);
}

// The request body as the handler reads it.
class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& c) : c_(c) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (n == 0 || bodyDone(c_)) return 0;
    BASE_TRY(goAhead());
    if (n >= 4096 && c_.buf.capacity() < kBodyReadBuffer) c_.buf.reserve(kBodyReadBuffer);
    // A body may take as long as it needs while it moves; one that stalls is cut. An unknown
    // caller's body is read only as far as it has already come, except a small one it was
    // asked for with "100 Continue", which may take until the deadline set then.
    if (c_.head.admission.known) return readBody(c_, out, n, c_.core->opt.idleTimeout);
    if (c_.continueSent && smallBody()) return readBody(c_, out, n, std::nullopt);
    return readBody(c_, out, n, 0ms);
  }

  base::Result<std::optional<size_t>> ReadToPipe(int pipeWrite, size_t n) override {
    if (n == 0 || bodyDone(c_)) return 0;
    // An unknown caller's body never waits, which only the plain reads know how to keep.
    if (spliceRefused_ || c_.parser->chunked() || !c_.head.admission.known) return std::nullopt;
    // From here on the body is read past the parser, which knows only how much is left.
    if (!c_.rawLeft) c_.rawLeft = c_.parser->content_length_remaining().value_or(0);
    if (*c_.rawLeft == 0) return 0;
    if (c_.buf.size() > 0) return std::nullopt;  // bytes already read go first, through Read
    BASE_TRY(goAhead());
    c_.stream.SetReadDeadline(SteadyClock::now() + c_.core->opt.idleTimeout);
    error_code ec;
    size_t got = c_.stream.ReadToPipe(pipeWrite, size_t(std::min<uint64_t>(n, *c_.rawLeft)), ec);
    if (ec == boost::asio::error::operation_not_supported) {
      spliceRefused_ = true;
      return std::nullopt;
    }
    if (ec == boost::asio::error::eof) ec = bhttp::error::partial_message;
    if (ec) return failBody(c_, ec);
    *c_.rawLeft -= got;
    return got;
  }

 private:
  // Fails when the body failed before; sends "100 Continue" first where the client waits for it.
  base::Status goAhead() {
    if (c_.bodyFailed) return base::Fail("read body: the body could not be read before", base::ErrKind::BadRequest);
    if (c_.expectContinue && !c_.continueSent && !c_.replyStarted) {
      // The client waits for this go-ahead before it sends the body.
      c_.continueSent = true;
      if (error_code ec = WriteContinue(c_)) return failBody(c_, ec);
      if (!c_.head.admission.known) c_.stream.SetReadDeadline(SteadyClock::now() + c_.core->opt.headerTimeout);
    }
    return {};
  }

  bool smallBody() const { return !c_.parser->chunked() && c_.parser->content_length().value_or(0) <= kMaxUnknownBody; }

  Conn& c_;
  bool spliceRefused_ = false;
};

// Reads and drops the rest of the request body when it is small enough. False when the
// connection cannot carry another request.
bool drainBody(Conn& c) {
  if (bodyDone(c)) return true;
  if (c.bodyFailed || (c.expectContinue && !c.continueSent)) return false;
  if (c.rawLeft && *c.rawLeft > kMaxDrain) return false;
  if (auto left = c.parser->content_length_remaining(); !c.rawLeft && left && *left > kMaxDrain) return false;
  c.stream.SetReadDeadline(SteadyClock::now() + (c.head.admission.known ? c.core->opt.drainTimeout : 0ms));
  return Discard([&](char* sink, size_t n) { return readBody(c, sink, n, std::nullopt); }, kMaxDrain);
}

// Takes the bytes that have arrived, without waiting. False when the client has gone (or
// the socket failed); true also when nothing more has come yet.
bool receive(Conn& c) {
  for (;;) {
    size_t room = std::min(c.buf.max_size() - c.buf.size(), kBodyReadBuffer);
    if (room == 0) return true;  // the parser decides what an over-long head is
    auto space = c.buf.prepare(room);
    ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
    if (n > 0) {
      c.buf.commit(size_t(n));
      if (size_t(n) < room) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Checks the parsed head of one request and fills c.head: the request to serve, or the reply
// the client is owed instead.
void checkHead(Conn& c, const error_code& ec, bool stored) {
  Head& head = c.head;
  auto refuse = [&](int status, std::string_view text) {
    head.refusal = status;
    head.text = text;
  };
  if (!stored || ec == bhttp::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
  if (isParseError(ec)) return refuse(400, "400 Bad Request");
  if (ec) return refuse(-1, "");  // the client went away

  Parser& p = *c.parser;
  Request& req = head.req;
  const auto& h = p.get();
  req.method = h.method_string();
  req.target = h.target();
  req.remoteAddr = c.remoteAddr;
  for (const auto& f : h) req.headers.Add(f.name_string(), f.value());
  if (h.version() != 10 && h.version() != 11) {
    return refuse(505, "505 HTTP Version Not Supported: unsupported protocol version");
  }
  if (auto codings = req.headers.Values("Transfer-Encoding"); !codings.empty()) {
    // Only a plain chunked body has a length both sides agree on; anything else would let the
    // body's bytes be read as the next request.
    if (h.version() == 10) return refuse(400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request");
    if (!onlyChunked(codings)) return refuse(501, "501 Not Implemented: unsupported transfer encoding");
  }
  auto hosts = req.headers.Values("Host");
  if (hosts.size() > 1) return refuse(400, "400 Bad Request: too many Host headers");
  if (hosts.empty() && h.version() == 11) return refuse(400, "400 Bad Request: missing required Host header");
  if (!hosts.empty()) req.host = hosts.front();
  if (!isOptionsStar(req) && !parseTarget(req)) return refuse(400, "400 Bad Request");
  // Beast takes any 64-bit length; one past the signed range would reach handlers negative.
  if (!p.chunked() && p.content_length().value_or(0) > uint64_t(INT64_MAX)) return refuse(400, "400 Bad Request");
  req.contentLength = p.chunked() ? -1 : int64_t(p.content_length().value_or(0));
  c.expectContinue = h.version() == 11 && beast::iequals(req.headers.Get("Expect"), "100-continue") && !p.is_done();
  if (c.core->opt.admit) head.admission = c.core->opt.admit(req);
}

// Runs the handler for req and completes its reply. False when the connection must close.
bool dispatch(Conn& c, Request& req) {
  Core& core = *c.core;
  Parser& p = *c.parser;
  ConnResponse res(c, req.method == "HEAD", p.get().version(), p.keep_alive() && !core.closing.load());
  try {
    if (isOptionsStar(req)) {
      res.Header().Set("Content-Length", "0");
      res.WriteHeader(200);
    } else {
      core.handler(req, res);
    }
    if (res.HasLater()) {
      // The body is sent from here on without the handler (ServeLater).
      c.later = std::make_unique<ConnResponse>(std::move(res));
      return true;
    }
    return res.Finish();
  } catch (const std::exception& e) {
    base::Logf("http: panic serving {}: {}", c.remoteAddr, e.what());
  } catch (...) {
    base::Logf("http: panic serving {}: unknown exception", c.remoteAddr);
  }
  res.Abandon();
  (void)res.Finish();
  return false;
}

// Whether the request is an unknown caller's with a body small enough to gather on the loop.
bool smallUnknownBody(const Conn& c) {
  if (c.head.refusal != 0 || c.head.admission.known || c.parser->chunked()) return false;
  const uint64_t length = c.parser->content_length().value_or(0);
  return length > 0 && length <= kMaxUnknownBody;
}

// The unknown caller's body bytes still to come before a worker may take its request; 0
// when none are awaited (no body, a body in the buffer, or one too large or chunked, which
// the worker then reads only as far as it has come).
size_t unknownBodyMissing(const Conn& c) {
  if (!smallUnknownBody(c) || (c.expectContinue && !c.continueSent)) return 0;
  const uint64_t length = c.parser->content_length().value_or(0);
  return c.buf.size() >= length ? 0 : size_t(length - c.buf.size());
}

// An unknown caller's small body is gathered before its handler runs, so one whose route takes
// anyone's request (Admission::open) and that waits for "100 Continue" gets it now, on the
// loop, without waiting (the few bytes always fit a connection's empty send buffer): a worker
// may never wait for its body. Any other caller's go-ahead comes only once the handler's checks
// have passed and it reads. False when the client cannot take it.
bool continueUnknownCaller(Conn& c) {
  if (!c.expectContinue || c.continueSent || !c.head.admission.open || !smallUnknownBody(c)) return true;
  c.continueSent = true;
  c.stream.SetWriteIdle(0ms);
  return !WriteContinue(c);
}

}  // namespace

HeadState ReadHead(Conn& c) {
  if (!c.parser) {
    c.parser.emplace();
    c.parser->header_limit(uint32_t(kMaxHeaderBytes));
    c.parser->body_limit(boost::none);
    c.head = Head{};
    c.headBytes = 0;
    c.expectContinue = c.continueSent = c.bodyFailed = c.replyStarted = false;
    c.rawLeft.reset();
  }
  Parser& p = *c.parser;
  if (p.is_header_done()) {
    // The head is in; an unknown caller's small body is read here as well.
    bool open = receive(c);
    if (unknownBodyMissing(c) == 0) return HeadState::Done;
    return open ? HeadState::More : HeadState::Gone;
  }
  for (bool fresh = true;; fresh = false) {
    if (c.buf.size() > 0) {
      error_code ec;
      bool stored = true;
      try {
        size_t used = p.put(c.buf.data(), ec);
        c.buf.consume(used);
        c.headBytes += used;
      } catch (const std::length_error&) {
        stored = false;  // a field larger than Beast can store
      }
      if (ec == bhttp::error::need_more) ec = {};
      // Beast takes the fields it has parsed out of the buffer, so its own limit sees only
      // the rest; the whole head is counted here.
      const size_t seen = c.headBytes + (p.is_header_done() ? 0 : c.buf.size());
      if (!ec && stored && seen > kMaxHeaderBytes) ec = bhttp::error::header_limit;
      if (ec || !stored || p.is_header_done()) {
        checkHead(c, ec, stored);
        if (c.head.refusal != 0) return HeadState::Done;
        if (!continueUnknownCaller(c)) return HeadState::Gone;
        if (unknownBodyMissing(c) == 0) return HeadState::Done;
        return ReadHead(c);
      }
    }
    if (!fresh) return HeadState::More;
    size_t before = c.buf.size();
    bool open = receive(c);
    // The last bytes before the client's end may still make a whole head.
    if (c.buf.size() == before) return open ? HeadState::More : HeadState::Gone;
  }
}

namespace {

bool serveHead(Conn& c) {
  Head& head = c.head;
  if (head.refusal < 0) return false;
  c.stream.SetWriteIdle(head.admission.known ? c.core->opt.idleTimeout : 0ms);
  if (head.refusal > 0) {
    WriteSimple(c, head.refusal, head.text);
    return false;
  }
  Request& req = head.req;
  ConnBody body(c);
  req.body = &body;
  bool keep = dispatch(c, req) && drainBody(c);
  req.body = nullptr;
  if (!keep) {
    c.later.reset();  // a body handed over goes unsent: the reply is cut
    return false;
  }
  // A body handed over waits for its source from here on, holding no more of the request
  // than its reply: the head, the parser and an empty buffer go.
  c.parser.reset();
  head = Head{};
  c.served = true;
  if (c.buf.size() == 0) {
    c.buf.shrink_to_fit();  // a connection that waits keeps no buffer
  } else if (c.buf.capacity() > kKeptReadBuffer && c.buf.size() < kKeptReadBuffer) {
    c.buf.shrink_to_fit();
  }
  return !c.later || ServeLater(c);  // a body handed over: its first pieces go now
}

}  // namespace

bool ServeHead(Conn& c) {
  try {
    return serveHead(c);
  } catch (const std::exception& e) {
    base::Logf("http: connection {} ended by an error: {}", c.remoteAddr, e.what());
  } catch (...) {
    base::Logf("http: connection {} ended by an unknown error", c.remoteAddr);
  }
  c.later.reset();
  return false;
}

bool ServeLater(Conn& c) {
  // The client sends nothing while the body goes out: a byte (a further request, served once
  // the body has ended), its end or a failure ends the body.
#ifdef POLLRDHUP
  constexpr short kStirred = POLLIN | POLLRDHUP;
#else
  constexpr short kStirred = POLLIN;
#endif
  pollfd p{c.fd, kStirred, 0};
  bool more = false;
  try {
    const bool stirred = c.buf.size() > 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (kStirred | POLLHUP | POLLERR)));
    more = !stirred && c.later->SendLaterPieces();
  } catch (const std::exception& e) {
    base::Logf("http: connection {} ended by an error: {}", c.remoteAddr, e.what());
    c.later->Cut();
  } catch (...) {
    base::Logf("http: connection {} ended by an unknown error", c.remoteAddr);
    c.later->Cut();
  }
  if (more) return true;
  std::unique_ptr<ConnResponse> reply = std::move(c.later);
  reply->DropLater();
  return reply->Finish();
}

Conn::Conn(std::shared_ptr<Core> k, int socket, std::string remote)
    : core(std::move(k)), fd(socket), remoteAddr(std::move(remote)), stream(socket, core->opt.idleTimeout) {}

Conn::~Conn() = default;

bool MustLinger(const Conn& c) { return c.replyStarted && c.parser && !bodyDone(c); }

namespace {

void serveConnection(Conn& c) {
  Core& core = *c.core;
  auto accepted = SteadyClock::now();
  for (;;) {
    if (c.buf.size() == 0) {
      auto until = c.served ? SteadyClock::now() + core.opt.idleTimeout : accepted + core.opt.headerTimeout;
      if (c.stream.AwaitData(until, core.wakeRead) != Stream::Wait::Data) return;
    }
    auto deadline = c.served ? SteadyClock::now() + core.opt.headerTimeout : accepted + core.opt.headerTimeout;
    for (;;) {
      HeadState state = ReadHead(c);
      if (state == HeadState::Gone) return;
      if (state == HeadState::Done) break;
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, PollMillis(deadline)) == 0) return;  // the header deadline passed
    }
    if (!ServeHead(c)) return;
    // Without the event loop, the thread itself waits for a body handed over.
    while (c.later) {
      auto signal = std::make_shared<Signal>();
      c.later->LaterSource().Ready([signal] { signal->Notify(); });
      (void)c.later->Await(*signal, c.later->Until());
      if (!ServeLater(c)) return;
    }
    if (core.closing.load()) return;
  }
}

// Closes the socket. With request bytes unread, the reply is given time to reach the client
// first: closing a socket with unread input sends a reset that can destroy the reply.
void closeConnection(Conn& c) {
  if (MustLinger(c) && c.fd >= 0) {
    ::shutdown(c.fd, SHUT_WR);
    auto until = SteadyClock::now() + kLingerTime;
    (void)Discard(
        [&](char* sink, size_t n) -> base::Result<size_t> {
          pollfd p{c.fd, POLLIN, 0};
          if (::poll(&p, 1, PollMillis(until)) <= 0) return 0;
          ssize_t got = ::recv(c.fd, sink, n, 0);
          return got > 0 ? size_t(got) : 0;
        },
        kMaxDrain);
  }
  std::lock_guard lock(c.core->mu);
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

}  // namespace

void RunConnection(Conn& c) {
  try {
    serveConnection(c);
  } catch (const std::exception& e) {
    base::Logf("http: connection {} ended by an error: {}", c.remoteAddr, e.what());
  } catch (...) {
    base::Logf("http: connection {} ended by an unknown error", c.remoteAddr);
  }
  closeConnection(c);
}

}  // namespace http::detail
