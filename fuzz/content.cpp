// The content server's reading of a request: Range, If-Range and the four conditional headers
// with their HTTP dates, served from a real file. Each input line is one header value, in the
// order of kFields; a line "HEAD" after them asks without a body. Whatever is answered, the
// body must be exactly the bytes the status and headers promise.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "check.h"
#include "http/content.h"
#include "http/message.h"
#include "http/mime.h"

namespace {

constexpr std::array<std::string_view, 7> kFields = {
    "Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "ETag"};
constexpr int64_t kFileSize = 1500;
// Sun, 06 Nov 1994 08:49:37 GMT: the file's modification time.
constexpr std::int64_t kModTime = 784111777;

struct File {
  int fd = -1;
  std::string bytes;
};

const File& file() {
  static const File f = [] {
    File f;
    for (int64_t i = 0; i < kFileSize; ++i) f.bytes += char('a' + i % 26);
    f.fd = ::memfd_create("content", 0);
    fuzz::Check(f.fd >= 0 && ::write(f.fd, f.bytes.data(), f.bytes.size()) == kFileSize, "the file is made");
    return f;
  }();
  return f;
}

int64_t number(std::string_view s) {
  int64_t v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  auto lines = fuzz::Lines(fuzz::Text(data, size));

  for (std::string_view l : lines) {
    if (auto t = http::ParseHTTPDate(l)) {
      auto again = http::ParseHTTPDate(http::FormatHTTPDate(*t));
      Check(again && *again == *t, "a parsed date reads back from its written form");
    }
  }

  http::Request r;
  r.method = lines.size() > kFields.size() && lines[kFields.size()] == "HEAD" ? "HEAD" : "GET";
  http::RecordedResponse w;
  for (size_t i = 0; i < kFields.size() && i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (kFields[i] == "ETag") {
      w.Header().Set("ETag", lines[i]);
    } else {
      r.headers.Add(kFields[i], lines[i]);
    }
  }
  const File& f = file();
  const base::Time mod{std::chrono::seconds(kModTime)};
  static const http::MimeTable types;
  auto st = http::ServeContent(r, w, types, "file.bin", mod, f.fd, kFileSize);
  Check(st.has_value(), "serving from a sound file succeeds");
  Check(w.HeaderWritten(), "a status is always written");

  const std::string& body = w.Body();
  if (r.method == "HEAD") {
    Check(body.empty(), "HEAD gets no body");
    return 0;
  }
  const auto& h = w.Header();
  if (h.Has("Content-Length"))
    Check(number(h.Get("Content-Length")) == int64_t(body.size()), "Content-Length is the body's length");
  switch (w.Status()) {
    case 200: Check(body == f.bytes, "200 sends the whole file"); break;
    case 206:
      if (std::string_view cr = h.Get("Content-Range"); !cr.empty()) {
        // "bytes first-last/size"
        Check(cr.starts_with("bytes "), "Content-Range names bytes");
        size_t dash = cr.find('-'), slash = cr.find('/');
        Check(dash != std::string_view::npos && slash != std::string_view::npos, "Content-Range is complete");
        int64_t first = number(cr.substr(6, dash - 6)), last = number(cr.substr(dash + 1, slash - dash - 1));
        Check(number(cr.substr(slash + 1)) == kFileSize, "Content-Range names the file's size");
        Check(0 <= first && first <= last && last < kFileSize, "Content-Range lies in the file");
        Check(body == f.bytes.substr(size_t(first), size_t(last - first + 1)), "206 sends the range it names");
      } else {
        Check(h.Get("Content-Type").starts_with("multipart/byteranges; boundary="), "several ranges go as parts");
      }
      break;
    case 304: Check(body.empty(), "304 has no body"); break;
    case 412:
    case 416: break;
    default: Check(false, "only 200, 206, 304, 412 and 416 answer a file");
  }
  return 0;
}
