#include "http/framing.h"

#include <poll.h>

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <memory>

#include "base/log.h"
#include "base/timefmt.h"
#include "http/date.h"
#include "http/socket_sys.h"
#include "http/task.h"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The Date of replies: the field's text for the current second, formatted once a second on
// each thread rather than for every reply.
const std::string& replyDate() {
  thread_local std::int64_t second = INT64_MIN;
  thread_local std::string text;
  const base::Time now = base::Now();
  const std::int64_t s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (s != second) {
    text = FormatHTTPDate(now);
    second = s;
  }
  return text;
}

// Reply bytes held back before the header goes out: a reply that ends within them is sent
// in one write with a Content-Length instead of chunked.
constexpr size_t kReplyBuffer = 4096;
// Longest field name or value Beast can store in a header (it keeps lengths in 16 bits with
// two bytes of its own); a request field beyond it answers 431, a reply field beyond it 500.
constexpr size_t kMaxFieldBytes = 65533;

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::string_view("\"(),/:;<=>?@[\\]{}").contains(char(c));
  });
}

bool containsToken(std::string_view list, std::string_view token) {
  for (auto part : bhttp::token_list(list)) {
    if (beast::iequals(part, token)) return true;
  }
  return false;
}

void appendHeader(bhttp::response<bhttp::empty_body>& msg, std::string& out) {
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
        net::const_buffer b(*it);
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

// Holds partial segments back on a socket while it lives (sys::HoldPartialSegments), so a file
// reply's head and body leave in full segments; ending the hold sends the tail at once. Only
// around files: the engine's other replies go out as written (the socket has TCP_NODELAY).
class SegmentHold {
 public:
  explicit SegmentHold(int sock) : sock_(sock), held_(sys::HoldPartialSegments(sock, true) == 0) {}
  ~SegmentHold() {
    if (held_) (void)sys::HoldPartialSegments(sock_, false);
  }
  SegmentHold(const SegmentHold&) = delete;
  SegmentHold& operator=(const SegmentHold&) = delete;

 private:
  int sock_;
  bool held_;
};

}  // namespace

void WriteSimple(Conn& c, int status, std::string_view text) {
  c.replyStarted = true;
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(unsigned(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  error_code ec;
  bhttp::write(c.stream, res, ec);
}

error_code WriteContinue(Conn& c) {
  bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
  error_code ec;
  bhttp::write(c.stream, cont, ec);
  return ec;
}

template <class Buffers>
base::Status ConnResponse::send(const Buffers& buffers) {
  error_code ec;
  net::write(c_.stream, buffers, ec);
  if (ec) return failWith(base::Fail("write reply: " + ec.message()));
  return {};
}

void ConnResponse::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    base::Logf("http: invalid status code {}", status);
    status = 500;
  }
  status_ = status;
  std::string_view cl = header_.Get("Content-Length");
  int64_t v = -1;
  auto [end, err] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
  if (!cl.empty() && err == std::errc() && end == cl.data() + cl.size() && v >= 0) {
    declared_ = v;
  } else {
    header_.Del("Content-Length");
  }
}

base::Status ConnResponse::Write(std::string_view data) {
  if (auto st = beginBody(data.size()); !st || head_ || data.empty()) return st;
  if (!c_.replyStarted) {
    if (pending_.size() + data.size() <= kReplyBuffer) {
      pending_.append(data);
      return {};
    }
    return flush(false, data);
  }
  return sendBody(data);
}

base::Status ConnResponse::SendFile(int fd, off_t offset, uint64_t count) {
  if (auto st = beginBody(count); !st || head_ || count == 0) return st;
  SegmentHold hold(c_.fd);
  if (!c_.replyStarted) {
    if (auto st = flush(false, {}); !st) return st;
  }
  if (framing_ == Framing::Chunked) {
    if (auto st = send(bhttp::chunk_header(count)); !st) return st;
  }
  if (auto st = sendFileBytes(fd, offset, count); !st) return st;
  if (framing_ == Framing::Chunked) return send(bhttp::chunk_crlf());
  return {};
}

base::Status ConnResponse::Flush() {
  if (auto st = beginBody(0); !st || head_) return st;
  if (!c_.replyStarted) return flush(false, {});
  return {};
}

Awoken ConnResponse::Await(Signal& signal, std::optional<SteadyTime> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
    }
    // The client sends nothing while the reply stays open: any byte, its end or a failure
    // ends the reply.
#ifdef POLLRDHUP
    constexpr short kGone = POLLIN | POLLRDHUP;
#else
    constexpr short kGone = POLLIN;
#endif
    pollfd fds[2] = {{c_.fd, kGone, 0}, {signal.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return Awoken::ClientGone;
    if (fds[0].revents & (kGone | POLLHUP | POLLERR)) return Awoken::ClientGone;
    if (fds[1].revents & POLLIN) {
      signal.Take();
      return Awoken::Notified;
    }
    if (n == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return Awoken::Deadline;
  }
}

void ConnResponse::SendLater(std::unique_ptr<BodySource> source) {
  if (auto st = beginBody(0); !st || head_) return;  // nothing to send: the source just goes
  later_ = std::move(source);
}

bool ConnResponse::SendLaterPieces() {
  for (;;) {
    base::Result<BodyPiece> piece = later_->Next();
    if (!piece) {
      Cut();
      return false;
    }
    switch (piece->kind) {
      case BodyPiece::Kind::Bytes:
        if (!piece->bytes.empty() && !Write(piece->bytes)) return false;
        break;
      case BodyPiece::Kind::File:
        if (!SendFile(piece->fd, piece->offset, piece->length)) return false;
        break;
      case BodyPiece::Kind::Later: until_ = piece->until; return static_cast<bool>(Flush());
      case BodyPiece::Kind::End: return false;
    }
  }
}

bool ConnResponse::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (!c_.replyStarted) {
    (void)flush(true, {});
  } else if (framing_ == Framing::Chunked && !failed_) {
    (void)send(bhttp::make_chunk_last());
  }
  if (failed_) return false;
  if (declared_ >= 0 && !head_ && bodyAllowed(status_) && written_ < uint64_t(declared_)) {
    return false;  // the client waits for bytes that will never come
  }
  return keepAlive_;
}

void ConnResponse::Cut() {
  // Nothing written yet: there is nothing to cut, and the reply becomes a plain failure.
  if (status_ == 0) return Abandon();
  keepAlive_ = false;
  // What is held back goes out first, under framing that the missing end then shows as cut.
  if (!c_.replyStarted) (void)flush(false, {});
  failed_ = true;
}

void ConnResponse::Abandon() {
  keepAlive_ = false;
  if (c_.replyStarted) {
    failed_ = true;  // no closing chunk: the client must see the reply cut short
    return;
  }
  header_ = Headers();
  pending_.clear();
  status_ = 0;
  declared_ = -1;
  written_ = 0;
  PlainText(*this, 500, "Internal Server Error\n");
}

base::Status ConnResponse::beginBody(uint64_t n) {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return std::unexpected(error_);
  if (!bodyAllowed(status_)) {
    return base::Fail("http: request method or response status code does not allow body");
  }
  if (declared_ >= 0 && written_ + n > uint64_t(declared_)) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  written_ += n;
  return {};
}

base::Status ConnResponse::flush(bool final, std::string_view more) {
  base::Status refused;
  if (auto name = oversizedField(); !name.empty()) {
    base::Logf("http: the reply's {} field is too large to send; answering 500", name);
    header_ = Headers();
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    status_ = 500;
    declared_ = -1;
    pending_ = "Internal Server Error\n";
    written_ = pending_.size();
    keepAlive_ = false;
    if (!final) refused = failWith(base::Fail("http: a reply header field is too large"));
    final = true;
    more = {};
  }
  bhttp::response<bhttp::empty_body> msg;
  msg.version(version_);
  msg.result(unsigned(status_));
  if (bhttp::obsolete_reason(msg.result()) == "<unknown-status>") {
    msg.reason(fmt::format("status code {}", status_));
  }
  for (const auto& f : header_.All()) {
    if (!validFieldName(f.name) || beast::iequals(f.name, "Content-Length") ||
        beast::iequals(f.name, "Transfer-Encoding")) {
      continue;
    }
    if (beast::iequals(f.name, "Connection")) {
      if (containsToken(f.value, "close")) keepAlive_ = false;
      continue;
    }
    std::string value = f.value;
    std::ranges::replace_if(value, [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    msg.insert(f.name, value);
  }
  if (!header_.Has("Date")) msg.set(bhttp::field::date, replyDate());
  if (status_ == 304) msg.erase(bhttp::field::content_type);

  if (!bodyAllowed(status_)) {
    framing_ = Framing::None;
  } else if (head_) {
    framing_ = Framing::None;
    if (declared_ >= 0) {
      msg.content_length(uint64_t(declared_));
    } else if (final && written_ > 0) {
      msg.content_length(written_);
    }
  } else if (declared_ >= 0) {
    framing_ = Framing::Length;
    msg.content_length(uint64_t(declared_));
  } else if (final) {
    framing_ = Framing::Length;
    msg.content_length(pending_.size());
  } else if (version_ >= 11) {
    framing_ = Framing::Chunked;
    msg.chunked(true);
  } else {
    framing_ = Framing::UntilClose;
    keepAlive_ = false;
  }
  if (c_.core->closing.load()) keepAlive_ = false;
  msg.keep_alive(keepAlive_);

  std::string head;
  appendHeader(msg, head);
  c_.replyStarted = true;
  const bool sendBytes = framing_ != Framing::None && (!pending_.empty() || !more.empty());
  base::Status st;
  if (!sendBytes) {
    st = send(net::buffer(head));
  } else if (framing_ == Framing::Chunked) {
    st = send(beast::buffers_cat(net::buffer(head),
                                 bhttp::make_chunk(beast::buffers_cat(net::buffer(pending_), net::buffer(more)))));
  } else {
    st = send(beast::buffers_cat(net::buffer(head), net::buffer(pending_), net::buffer(more)));
  }
  pending_.clear();
  pending_.shrink_to_fit();
  if (!refused) return refused;
  return st;
}

std::string ConnResponse::oversizedField() const {
  for (const auto& f : header_.All()) {
    if (f.name.size() > kMaxFieldBytes || f.value.size() > kMaxFieldBytes) return f.name.substr(0, 64);
  }
  return "";
}

base::Status ConnResponse::sendBody(std::string_view data) {
  if (framing_ == Framing::Chunked) return send(bhttp::make_chunk(net::buffer(data)));
  return send(net::buffer(data));
}

base::Status ConnResponse::sendFileBytes(int fd, off_t offset, uint64_t count) {
  while (count > 0) {
    ssize_t n = sys::SendFileSome(c_.fd, fd, &offset, count);
    if (n > 0) {
      count -= uint64_t(n);
      continue;
    }
    if (n == 0) return failWith(base::Fail("sendfile: the file ended before the region did"));
    const int code = SysErrno();
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      if (!c_.stream.WaitWritable()) return failWith(base::Fail("sendfile: the client stopped reading"));
      continue;
    }
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) return copyFile(fd, offset, count);
    return failWith(base::FailErrno("sendfile"));
  }
  return {};
}

base::Status ConnResponse::copyFile(int fd, off_t offset, uint64_t count) {
  auto chunk = std::make_unique<char[]>(kBodyReadBuffer);
  while (count > 0) {
    ssize_t n = ::pread(fd, chunk.get(), std::min<uint64_t>(count, kBodyReadBuffer), offset);
    if (n < 0 && SysErrno() == EINTR) continue;
    if (n < 0) return failWith(base::FailErrno("sendfile: read"));
    if (n == 0) return failWith(base::Fail("sendfile: the file ended before the region did"));
    if (auto st = send(net::buffer(chunk.get(), size_t(n))); !st) return st;
    offset += n;
    count -= uint64_t(n);
  }
  return {};
}

std::unexpected<base::Error> ConnResponse::failWith(std::unexpected<base::Error> e) {
  failed_ = true;
  error_ = e.error();
  return e;
}

}  // namespace http::detail
