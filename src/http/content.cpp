#include "http/content.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "base/ascii.h"
#include "base/random.h"
#include "http/sniff.h"

namespace http {

namespace {

using namespace std::chrono;

// Random bytes in a multipart boundary (written as twice as many hex digits).
constexpr size_t kBoundaryBytes = 30;

// ASCII letters, digits and the marks and sub-delimiters a URL path segment may hold.
bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// ---- entity tags -------------------------------------------------------------------------

// The entity tag at the start of s ("x" or W/"x") and what follows it; an empty tag when s
// does not start with a valid one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = base::TrimSpaceASCII(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// ---- preconditions -----------------------------------------------------------------------

enum class Cond { None, True, False };

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Walks a comma-separated list of entity tags; "*" or a tag for which match holds gives
// found, the end of the list or a malformed tag gives notFound.
template <typename Match>
Cond evalTagList(std::string_view list, Cond found, Cond notFound, Match match) {
  for (;;) {
    list = base::TrimSpaceASCII(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return found;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return found;
    list = rest;
  }
  return notFound;
}

Cond checkIfMatch(const Request& r, std::string_view etag) {
  std::string_view v = r.headers.Get("If-Match");
  if (v.empty()) return Cond::None;
  return evalTagList(v, Cond::True, Cond::False, [&](std::string_view t) { return strongMatch(t, etag); });
}

Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  std::string_view v = r.headers.Get("If-None-Match");
  if (v.empty()) return Cond::None;
  return evalTagList(v, Cond::False, Cond::True, [&](std::string_view t) { return weakMatch(t, etag); });
}

bool unknownTime(base::Time t) { return t == base::Time{}; }

// Last-Modified carries whole seconds, so the comparisons use whole seconds too.
seconds::rep unixSeconds(base::Time t) { return floor<seconds>(t).time_since_epoch().count(); }

Cond checkIfUnmodifiedSince(const Request& r, base::Time modTime) {
  std::string_view v = r.headers.Get("If-Unmodified-Since");
  if (v.empty() || unknownTime(modTime)) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  return unixSeconds(modTime) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request& r, base::Time modTime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string_view v = r.headers.Get("If-Modified-Since");
  if (v.empty() || unknownTime(modTime)) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  return unixSeconds(modTime) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

// If-Range holds either a strong entity tag or the date the client's partial copy carries.
Cond checkIfRange(const Request& r, std::string_view etag, base::Time modTime) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string_view v = r.headers.Get("If-Range");
  if (v.empty()) return Cond::None;
  if (auto [tag, rest] = scanETag(v); !tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
  if (unknownTime(modTime)) return Cond::False;
  auto t = ParseHTTPDate(v);
  return t && unixSeconds(*t) == unixSeconds(modTime) ? Cond::True : Cond::False;
}

// 304 carries no representation metadata beyond the validators.
void writeNotModified(Response& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

struct Preconditions {
  bool done = false;       // the reply (304 or 412) is written
  std::string_view range;  // the Range header to honour, "" for the whole file
};

// RFC 9110 section 13.2.2, in its order.
Preconditions checkPreconditions(const Request& r, Response& w, base::Time modTime) {
  std::string etag(w.Header().Get("ETag"));
  Cond c = checkIfMatch(r, etag);
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, modTime);
  if (c == Cond::False) {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(412);
    return {true, {}};
  }
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::False:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.Header().Set("Content-Length", "0");
        w.WriteHeader(412);
      }
      return {true, {}};
    case Cond::None:
      if (checkIfModifiedSince(r, modTime) == Cond::False) {
        writeNotModified(w);
        return {true, {}};
      }
      break;
    case Cond::True: break;
  }
  std::string_view range = r.headers.Get("Range");
  if (!range.empty() && checkIfRange(r, etag, modTime) == Cond::False) range = {};
  return {false, range};
}

// ---- ranges ------------------------------------------------------------------------------

struct ByteRange {
  int64_t start;
  int64_t length;
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeResult { Ok, Invalid, NoOverlap };

bool parseCount(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Parses a Range value against a representation of size bytes. Ranges that begin at or past
// the end, and suffixes of length 0 (which select nothing), are dropped; when every range is
// dropped that way the answer is NoOverlap.
RangeResult parseRanges(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return RangeResult::Invalid;
  s.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view spec = base::TrimSpaceASCII(s.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view first = base::TrimSpaceASCII(spec.substr(0, dash));
      std::string_view last = base::TrimSpaceASCII(spec.substr(dash + 1));
      int64_t a = 0, b = 0;
      if (first.empty()) {
        // The last b bytes.
        if (!parseCount(last, b)) return RangeResult::Invalid;
        if (b == 0 || size == 0) {
          noOverlap = true;
        } else {
          b = std::min(b, size);
          out.push_back({size - b, b});
        }
      } else {
        if (!parseCount(first, a)) return RangeResult::Invalid;
        if (a >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          out.push_back({a, size - a});
        } else {
          if (!parseCount(last, b) || a > b) return RangeResult::Invalid;
          b = std::min(b, size - 1);
          out.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return noOverlap && out.empty() ? RangeResult::NoOverlap : RangeResult::Ok;
}

bool rangesExceed(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;  // each length is at most size, so this cannot overflow before the test
    if (sum > size) return true;
  }
  return false;
}

// ---- writing -----------------------------------------------------------------------------

// A plain-text error reply. The validators and caching the caller set describe the file, not
// this text, so they go.
base::Status serveError(Response& w, bool head, std::string_view text, int status) {
  Headers& h = w.Header();
  for (std::string_view name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) h.Del(name);
  std::string body = fmt::format("{}\n", text);
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (head) return {};
  return w.Write(body);
}

// Up to kSniffLen bytes from the start of the file; what a failing read leaves out is simply
// not sniffed (sending will report the failure).
std::string readHead(int fd, int64_t size) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(size, kSniffLen)), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

base::Status sendRange(Response& w, int fd, int64_t start, int64_t length) {
  if (length == 0) return {};
  return w.SendFile(fd, static_cast<off_t>(start), static_cast<uint64_t>(length));
}

}  // namespace

std::string AttachmentDisposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    if (keptInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Status ServeContent(const Request& r, Response& w, const MimeTable& types, std::string_view name,
                          base::Time modTime, int fd, int64_t size) {
  const bool head = r.method == "HEAD" || w.HeadOnly();
  Headers& h = w.Header();
  if (!unknownTime(modTime)) h.Set("Last-Modified", FormatHTTPDate(modTime));

  Preconditions pre = checkPreconditions(r, w, modTime);
  if (pre.done) return {};

  if (size < 0) return serveError(w, head, "negative content size computed", 500);

  std::string ctype;
  if (h.Has("Content-Type")) {
    ctype = h.Get("Content-Type");
  } else {
    ctype = types.TypeOf(name);
    if (ctype.empty()) ctype = DetectContentType(readHead(fd, size));
    h.Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  if (!pre.range.empty()) {
    switch (parseRanges(pre.range, size, ranges)) {
      case RangeResult::Ok: break;
      case RangeResult::NoOverlap:
        // An empty file too: no range of it can be satisfied ("bytes */0").
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        return serveError(w, head, "invalid range: failed to overlap", 416);
      case RangeResult::Invalid: return serveError(w, head, "invalid range", 416);
    }
    // Ranges that add up to more than the file are a mistake or an attack; send it once.
    if (rangesExceed(ranges, size)) ranges.clear();
  }

  int status = 200;
  int64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    h.Set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    boundary = base::RandomHex(kBoundaryBytes);
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  auto partHeader = [&](size_t i) {
    return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n", boundary,
                       ranges[i].contentRange(size), ctype);
  };
  const std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
  if (ranges.size() > 1) {
    sendSize = static_cast<int64_t>(closing.size());
    for (size_t i = 0; i < ranges.size(); ++i)
      sendSize += static_cast<int64_t>(partHeader(i).size()) + ranges[i].length;
  }

  h.Set("Accept-Ranges", "bytes");
  // With a content coding the caller set, the bytes on the wire are not the file's.
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(status);
  if (head) return {};

  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    return sendRange(w, fd, start, sendSize);
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    BASE_TRY(w.Write(partHeader(i)));
    BASE_TRY(sendRange(w, fd, ranges[i].start, ranges[i].length));
  }
  return w.Write(closing);
}

bool AnswerPreconditions(const Request& r, Response& w, base::Time modTime) {
  return checkPreconditions(r, w, modTime).done;
}

}  // namespace http
