#include "http/fetch_protocol.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace http::fetch {

namespace {

enum : std::uint8_t { kReplied = 1, kFailed = 2 };

class Writer {
 public:
  explicit Writer(std::uint32_t mark) {
    put(mark);
    put(std::uint64_t{0});  // the length, filled in by Done
  }
  template <class T>
    requires std::is_integral_v<T>
  void put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put(std::string_view s) {
    put(std::uint64_t(s.size()));
    out_.append(s);
  }
  std::string Done() && {
    const std::uint64_t length = out_.size() - kFrameHead;
    std::memcpy(out_.data() + sizeof(std::uint32_t), &length, sizeof length);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Reads fields off a payload; once one does not fit, every later read fails too.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
    requires std::is_integral_v<T>
  bool get(T& v) {
    if (!ok_ || in_.size() < sizeof v) return ok_ = false;
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return true;
  }
  bool get(std::string& s) {
    std::uint64_t n = 0;
    if (!get(n) || n > in_.size()) return ok_ = false;
    s.assign(in_.data(), n);
    in_.remove_prefix(n);
    return true;
  }
  bool get(bool& b) {
    std::uint8_t v = 0;
    if (!get(v) || v > 1) return ok_ = false;
    b = v == 1;
    return true;
  }
  bool getHeaders(std::vector<ClientHeader>& headers) {
    std::uint64_t n = 0;
    // Each field takes at least its two lengths, so a count the payload cannot hold is refused
    // before anything is reserved for it.
    if (!get(n) || n > in_.size() / 16) return ok_ = false;
    headers.resize(n);
    for (auto& h : headers) {
      if (!get(h.name) || !get(h.value)) return false;
    }
    return true;
  }
  // True when every read fit and nothing is left over.
  bool Finished() const { return ok_ && in_.empty(); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

void putHeaders(Writer& w, const std::vector<ClientHeader>& headers) {
  w.put(std::uint64_t(headers.size()));
  for (const auto& h : headers) {
    w.put(h.name);
    w.put(h.value);
  }
}

}  // namespace

std::string EncodeRequest(const ClientRequest& request, const ClientOptions& options) {
  Writer w(kRequestMark);
  w.put(request.method);
  w.put(request.url);
  putHeaders(w, request.headers);
  w.put(request.body);
  w.put(std::uint8_t(request.limit ? 1 : 0));
  w.put(std::uint64_t(request.limit ? request.limit->maxBytes : 0));
  w.put(std::uint8_t(request.limit && request.limit->over == OverLimit::Truncate ? 1 : 0));
  w.put(std::int64_t(options.timeout.count()));
  w.put(std::uint8_t(options.followRedirects ? 1 : 0));
  return std::move(w).Done();
}

std::string EncodeReply(const Outcome& outcome) {
  Writer w(kReplyMark);
  if (outcome.ok) {
    w.put(std::uint8_t(kReplied));
    w.put(std::int32_t(outcome.response.status));
    w.put(std::uint8_t(outcome.response.truncated ? 1 : 0));
    putHeaders(w, outcome.response.headers);
    w.put(outcome.response.body);
  } else {
    w.put(std::uint8_t(kFailed));
    w.put(std::int32_t(outcome.code));
    w.put(outcome.reason);
  }
  return std::move(w).Done();
}

base::Result<std::uint64_t> PayloadLength(std::string_view head, std::uint32_t mark, std::uint64_t most) {
  if (head.size() < kFrameHead) return base::Fail("short frame");
  std::uint32_t got = 0;
  std::uint64_t length = 0;
  std::memcpy(&got, head.data(), sizeof got);
  std::memcpy(&length, head.data() + sizeof got, sizeof length);
  if (got != mark) return base::Fail("not a frame of this conversation");
  if (length > most) return base::Fail("frame too long");
  return length;
}

std::uint64_t MaxReplyPayload(const std::optional<BodyLimit>& limit) {
  return (limit ? std::min<std::uint64_t>(limit->maxBytes, kMaxUncappedBody) : kMaxUncappedBody) + kMaxReplyOverhead;
}

base::Result<Job> DecodeRequest(std::string_view payload) {
  Reader r(payload);
  Job job;
  ClientRequest& req = job.request;
  std::uint8_t hasLimit = 0;
  std::uint64_t maxBytes = 0;
  bool truncate = false;
  std::int64_t timeout = 0;
  r.get(req.method);
  r.get(req.url);
  r.getHeaders(req.headers);
  r.get(req.body);
  r.get(hasLimit);
  r.get(maxBytes);
  r.get(truncate);
  r.get(timeout);
  r.get(job.options.followRedirects);
  if (!r.Finished() || hasLimit > 1 || (!hasLimit && (maxBytes != 0 || truncate))) {
    return base::Fail("malformed request");
  }
  if (hasLimit) req.limit = BodyLimit{std::size_t(maxBytes), truncate ? OverLimit::Truncate : OverLimit::Fail};
  job.options.timeout = std::chrono::milliseconds(timeout);
  return job;
}

base::Result<Outcome> DecodeReply(std::string_view payload, const std::optional<BodyLimit>& limit) {
  Reader r(payload);
  Outcome out;
  std::uint8_t kind = 0;
  r.get(kind);
  if (kind == kReplied) {
    std::int32_t status = 0;
    r.get(status);
    r.get(out.response.truncated);
    r.getHeaders(out.response.headers);
    r.get(out.response.body);
    if (!r.Finished() || status < 0 || status > 999) return base::Fail("malformed reply");
    out.response.status = status;
    if (limit && out.response.body.size() > limit->maxBytes) return base::Fail("reply body beyond the cap");
    if (out.response.truncated && !(limit && limit->over == OverLimit::Truncate)) {
      return base::Fail("reply truncated without a cap that allows it");
    }
    out.ok = true;
    return out;
  }
  if (kind == kFailed) {
    std::int32_t code = 0;
    r.get(code);
    r.get(out.reason);
    if (!r.Finished() || out.reason.empty() || code < 0) return base::Fail("malformed reply");
    out.code = code;
    return out;
  }
  return base::Fail("malformed reply");
}

}  // namespace http::fetch
