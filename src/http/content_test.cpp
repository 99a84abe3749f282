#include "http/content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// A file of known bytes, open for reading, removed at the end.
class OpenFile {
 public:
  explicit OpenFile(const std::string& content) {
    char tmpl[] = "/tmp/vantry-content-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~OpenFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// "000102...49": every two-byte pair at an even offset is different, so a body taken from the
// wrong place shows.
std::string sample() {
  std::string s;
  for (int i = 0; i < 50; ++i) s += fmt::format("{:02}", i);
  return s;
}

const base::Time kModTime = sys_days(2024y / March / 5) + 6h + 7min + 8s + 500ms;
constexpr std::string_view kLastModified = "Tue, 05 Mar 2024 06:07:08 GMT";
constexpr std::string_view kSecondEarlier = "Tue, 05 Mar 2024 06:07:07 GMT";
constexpr std::string_view kSecondLater = "Tue, 05 Mar 2024 06:07:09 GMT";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

Request makeRequest(std::string method, const HeaderList& headers) {
  Request r;
  r.method = std::move(method);
  r.target = r.path = r.rawPath = "/v1/file";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

struct Served {
  int status;
  RecordedResponse w;
};

// One part of a multipart/byteranges body.
struct Part {
  std::string contentType;
  std::string contentRange;
  std::string bytes;
};

// Splits a multipart/byteranges body exactly as a client must read it; fails the test on any
// byte out of place.
std::vector<Part> parseMultipart(const std::string& body, std::string_view contentType) {
  std::vector<Part> parts;
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  EXPECT_TRUE(contentType.starts_with(kPrefix)) << contentType;
  std::string boundary(contentType.substr(kPrefix.size()));
  EXPECT_EQ(boundary.size(), 60u);
  std::string delim = "--" + boundary;
  size_t pos = 0;
  auto expect = [&](std::string_view s) {
    if (body.compare(pos, s.size(), s) != 0) {
      ADD_FAILURE() << "expected \"" << s << "\" at " << pos;
      return false;
    }
    pos += s.size();
    return true;
  };
  if (!expect(delim + "\r\n")) return parts;
  while (true) {
    Part p;
    size_t end = body.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "part header without end";
      return parts;
    }
    std::string_view head(body.data() + pos, end + 2 - pos);
    pos = end + 4;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      size_t colon = line.find(": ");
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "Content-Type") p.contentType = value;
      else if (name == "Content-Range") p.contentRange = value;
      else ADD_FAILURE() << "unexpected part header " << line;
    }
    // "bytes a-b/size"
    int64_t a = 0, b = 0;
    std::string_view cr = p.contentRange;
    size_t dash = cr.find('-'), slash = cr.find('/');
    std::from_chars(cr.data() + 6, cr.data() + dash, a);
    std::from_chars(cr.data() + dash + 1, cr.data() + slash, b);
    p.bytes = body.substr(pos, static_cast<size_t>(b - a + 1));
    pos += p.bytes.size();
    parts.push_back(p);
    if (!expect("\r\n" + delim)) return parts;
    if (body.compare(pos, 4, "--\r\n") == 0) {
      pos += 4;
      EXPECT_EQ(pos, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    if (!expect("\r\n")) return parts;
  }
}

using Spans = std::vector<std::pair<size_t, size_t>>;

struct RangeCase {
  RangeCase(std::string name, HeaderList headers, int status, std::string contentRange, Spans spans,
            std::string method = "GET", std::string etag = "")
      : name(std::move(name)),
        headers(std::move(headers)),
        status(status),
        contentRange(std::move(contentRange)),
        spans(std::move(spans)),
        method(std::move(method)),
        etag(std::move(etag)) {}
  std::string name;
  HeaderList headers;
  int status;
  std::string contentRange;  // "" when the reply must have none
  // For 200 and 206 with one range: the body's offset and length in the file. For 206
  // multipart: each part's offset and length.
  Spans spans;
  std::string method;
  std::string etag;  // an ETag the caller set before serving
};

TEST(ServeContent, RangesAndConditions) {
  const std::string content = sample();
  ASSERT_EQ(content.size(), 100u);
  const std::string whole = "bytes */100";
  const Spans all = {{0, 100}};
  const RangeCase cases[] = {
      {"no range", {}, 200, "", all},
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", {{0, 10}}},
      {"suffix", {{"Range", "bytes=-10"}}, 206, "bytes 90-99/100", {{90, 10}}},
      {"open end", {{"Range", "bytes=95-"}}, 206, "bytes 95-99/100", {{95, 5}}},
      {"end past the file", {{"Range", "bytes=90-200"}}, 206, "bytes 90-99/100", {{90, 10}}},
      {"suffix longer than the file", {{"Range", "bytes=-500"}}, 206, "bytes 0-99/100", all},
      {"last byte", {{"Range", "bytes=99-99"}}, 206, "bytes 99-99/100", {{99, 1}}},
      {"white space", {{"Range", "bytes= 1 - 2 ,"}}, 206, "bytes 1-2/100", {{1, 2}}},
      {"one of two overlaps", {{"Range", "bytes=100-,0-4"}}, 206, "bytes 0-4/100", {{0, 5}}},
      {"empty suffix dropped beside a good range", {{"Range", "bytes=0-9,-0"}}, 206, "bytes 0-9/100", {{0, 10}}},
      {"start at the end", {{"Range", "bytes=100-"}}, 416, whole, {}},
      {"none overlaps", {{"Range", "bytes=100-200, 300-"}}, 416, whole, {}},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416, whole, {}},
      {"not a number", {{"Range", "bytes=abc"}}, 416, "", {}},
      {"signed number", {{"Range", "bytes=+5-9"}}, 416, "", {}},
      {"other unit", {{"Range", "items=0-5"}}, 416, "", {}},
      {"backwards", {{"Range", "bytes=5-2"}}, 416, "", {}},
      {"no dash", {{"Range", "bytes=5"}}, 416, "", {}},
      {"overflow", {{"Range", "bytes=0-99999999999999999999"}}, 416, "", {}},
      {"no ranges at all", {{"Range", "bytes="}}, 200, "", all},
      {"ranges larger than the file together", {{"Range", "bytes=0-59,40-99"}}, 200, "", all},
      {"whole file plus one byte", {{"Range", "bytes=0-99,0-0"}}, 200, "", all},
      {"two ranges", {{"Range", "bytes=0-9,20-29"}}, 206, "", {{0, 10}, {20, 10}}},
      {"three ranges in request order", {{"Range", "bytes=-5,0-0,50-54"}}, 206, "", {{95, 5}, {0, 1}, {50, 5}}},

      {"modified since equal", {{"If-Modified-Since", std::string(kLastModified)}}, 304, "", {}},
      {"modified since later", {{"If-Modified-Since", std::string(kSecondLater)}}, 304, "", {}},
      {"modified since earlier", {{"If-Modified-Since", std::string(kSecondEarlier)}}, 200, "", all},
      {"modified since, RFC 850", {{"If-Modified-Since", "Tuesday, 05-Mar-24 06:07:08 GMT"}}, 304, "", {}},
      {"modified since, asctime", {{"If-Modified-Since", "Tue Mar  5 06:07:08 2024"}}, 304, "", {}},
      {"modified since, not a date", {{"If-Modified-Since", "yesterday"}}, 200, "", all},
      {"modified since, the last date there is", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 304, "", {}},
      {"unmodified since earlier", {{"If-Unmodified-Since", std::string(kSecondEarlier)}}, 412, "", {}},
      {"unmodified since equal", {{"If-Unmodified-Since", std::string(kLastModified)}}, 200, "", all},
      {"unmodified since, not a date", {{"If-Unmodified-Since", "soon"}}, 200, "", all},
      {"if-match any wins over unmodified since",
       {{"If-Match", "*"}, {"If-Unmodified-Since", std::string(kSecondEarlier)}},
       200,
       "",
       all},
      {"if-match without an etag", {{"If-Match", "\"x\""}}, 412, "", {}},
      {"if-none-match any", {{"If-None-Match", "*"}}, 304, "", {}},
      {"if-none-match any on POST", {{"If-None-Match", "*"}}, 412, "", {}, "POST"},
      {"if-none-match other tag hides modified since",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", std::string(kLastModified)}},
       200,
       "",
       all},
      {"412 comes before 304",
       {{"If-Unmodified-Since", std::string(kSecondEarlier)}, {"If-None-Match", "*"}},
       412,
       "",
       {}},
      {"if-match fails before if-none-match", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412, "", {}},
      {"if-range date matches",
       {{"Range", "bytes=0-9"}, {"If-Range", std::string(kLastModified)}},
       206,
       "bytes 0-9/100",
       {{0, 10}}},
      {"if-range date older", {{"Range", "bytes=0-9"}, {"If-Range", std::string(kSecondEarlier)}}, 200, "", all},
      {"if-range tag without an etag", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 200, "", all},
      {"if-range garbage", {{"Range", "bytes=0-9"}, {"If-Range", "garbage"}}, 200, "", all},
      {"if-range failing hides a bad range", {{"Range", "bytes=500-"}, {"If-Range", "\"x\""}}, 200, "", all},
      {"if-range passes, range unsatisfiable",
       {{"Range", "bytes=500-"}, {"If-Range", std::string(kLastModified)}},
       416,
       whole,
       {}},

      {"weak if-none-match", {{"If-None-Match", "W/\"v1\""}}, 304, "", {}, "GET", "\"v1\""},
      {"if-none-match list", {{"If-None-Match", "\"a\", \"v1\""}}, 304, "", {}, "GET", "\"v1\""},
      {"if-none-match other", {{"If-None-Match", "\"a\""}}, 200, "", all, "GET", "\"v1\""},
      {"weak if-match never matches", {{"If-Match", "W/\"v1\""}}, 412, "", {}, "GET", "\"v1\""},
      {"if-match list", {{"If-Match", "\"a\" , \"v1\""}}, 200, "", all, "GET", "\"v1\""},
      {"if-range strong tag",
       {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}},
       206,
       "bytes 0-9/100",
       {{0, 10}},
       "GET",
       "\"v1\""},
      {"if-range weak tag", {{"Range", "bytes=0-9"}, {"If-Range", "W/\"v1\""}}, 200, "", all, "GET", "W/\"v1\""},
  };

  OpenFile file(content);
  const MimeTable types;
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = makeRequest(c.method, c.headers);
    RecordedResponse w;
    w.Header().Set("Cache-Control", "no-store");
    if (!c.etag.empty()) w.Header().Set("ETag", c.etag);
    ASSERT_TRUE(ServeContent(r, w, types, "data.json", kModTime, file.fd(), 100));
    const Headers& h = w.Header();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(h.Get("Content-Range"), c.contentRange);
    switch (c.status) {
      case 200:
      case 206: {
        EXPECT_EQ(h.Get("Accept-Ranges"), "bytes");
        EXPECT_EQ(h.Get("Last-Modified"), kLastModified);
        EXPECT_EQ(h.Get("Cache-Control"), "no-store");
        EXPECT_EQ(h.Get("Content-Length"), std::to_string(w.Body().size()));
        bool multipart = c.status == 206 && c.spans.size() > 1;
        if (!multipart) {
          EXPECT_EQ(h.Get("Content-Type"), "application/json");
          EXPECT_EQ(w.Body(), content.substr(c.spans[0].first, c.spans[0].second));
          break;
        }
        std::vector<Part> parts = parseMultipart(w.Body(), h.Get("Content-Type"));
        ASSERT_EQ(parts.size(), c.spans.size());
        for (size_t i = 0; i < parts.size(); ++i) {
          auto [off, len] = c.spans[i];
          EXPECT_EQ(parts[i].contentType, "application/json");
          EXPECT_EQ(parts[i].contentRange, fmt::format("bytes {}-{}/100", off, off + len - 1));
          EXPECT_EQ(parts[i].bytes, content.substr(off, len));
        }
        break;
      }
      case 304:
        EXPECT_EQ(w.Body(), "");
        EXPECT_FALSE(h.Has("Content-Type"));
        EXPECT_FALSE(h.Has("Content-Length"));
        // With an entity tag to validate by, the date is left out.
        EXPECT_EQ(h.Has("Last-Modified"), c.etag.empty());
        EXPECT_EQ(h.Get("ETag"), c.etag);
        break;
      case 412:
        EXPECT_EQ(w.Body(), "");
        EXPECT_EQ(h.Get("Content-Length"), "0");
        break;
      case 416:
        EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.Body(), c.contentRange.empty() ? "invalid range\n" : "invalid range: failed to overlap\n");
        EXPECT_EQ(h.Get("Content-Length"), std::to_string(w.Body().size()));
        EXPECT_FALSE(h.Has("Last-Modified"));
        EXPECT_FALSE(h.Has("Cache-Control"));
        break;
    }
  }
}

TEST(ServeContent, HeadSendsHeadersOnly) {
  const std::string content = sample();
  OpenFile file(content);
  const MimeTable types;
  for (std::string range : {""s, "bytes=10-19"s, "bytes=0-0,10-19"s}) {
    SCOPED_TRACE(range);
    HeaderList headers;
    if (!range.empty()) headers.push_back({"Range", range});
    Request get = makeRequest("GET", headers);
    RecordedResponse got;
    ASSERT_TRUE(ServeContent(get, got, types, "a.pdf", kModTime, file.fd(), 100));
    Request head = makeRequest("HEAD", headers);
    RecordedResponse w(true);
    ASSERT_TRUE(ServeContent(head, w, types, "a.pdf", kModTime, file.fd(), 100));
    EXPECT_EQ(w.Status(), got.Status());
    EXPECT_EQ(w.Body(), "");
    // The same headers as GET; only the multipart boundary is new each time.
    EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(got.Body().size()));
    EXPECT_EQ(w.Header().Get("Content-Range"), got.Header().Get("Content-Range"));
    EXPECT_EQ(w.Header().Get("Content-Type").size(), got.Header().Get("Content-Type").size());
  }
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 100) << "the file's offset moved";
}

TEST(ServeContent, ContentType) {
  const std::string png = "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s;
  struct {
    std::string name, content, presetType, want;
  } cases[] = {
      {"REPORT.PDF", "plain words", "", "application/pdf"},
      {"picture", png, "", "image/png"},
      {"notes.unknownext", "plain words", "", "text/plain; charset=utf-8"},
      {"blob", "\x00\x01\x02"s, "", "application/octet-stream"},
      {"page.html", png, "", "text/html; charset=utf-8"},
      {"picture", png, "image/x-mine", "image/x-mine"},
  };
  const MimeTable types;
  for (auto& c : cases) {
    OpenFile file(c.content);
    Request r = makeRequest("GET", {});
    RecordedResponse w;
    if (!c.presetType.empty()) w.Header().Set("Content-Type", c.presetType);
    ASSERT_TRUE(ServeContent(r, w, types, c.name, kModTime, file.fd(), static_cast<int64_t>(c.content.size())));
    EXPECT_EQ(w.Header().Get("Content-Type"), c.want) << c.name;
    EXPECT_EQ(w.Body(), c.content);
  }
}

TEST(ServeContent, EmptyFileSatisfiesNoRange) {
  OpenFile file("");
  const MimeTable types;
  for (std::string range : {""s, "bytes=0-"s, "bytes=-5"s, "bytes=-0"s, "bytes=0-0,5-9"s}) {
    Request r = makeRequest("GET", range.empty() ? HeaderList{} : HeaderList{{"Range", range}});
    RecordedResponse w;
    ASSERT_TRUE(ServeContent(r, w, types, "empty", kModTime, file.fd(), 0));
    if (range.empty()) {
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Header().Get("Content-Length"), "0");
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Body(), "");
    } else {
      EXPECT_EQ(w.Status(), 416) << range;
      EXPECT_EQ(w.Header().Get("Content-Range"), "bytes */0") << range;
    }
  }
}

TEST(ServeContent, UnknownModificationTime) {
  OpenFile file(sample());
  const MimeTable types;
  const HeaderList cases[] = {
      {{"If-Modified-Since", std::string(kLastModified)}},
      {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
      {{"Range", "bytes=0-9"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
  };
  for (const HeaderList& headers : cases) {
    Request r = makeRequest("GET", headers);
    RecordedResponse w;
    ASSERT_TRUE(ServeContent(r, w, types, "a.json", base::Time{}, file.fd(), 100));
    EXPECT_EQ(w.Status(), 200) << headers[0].first;
    EXPECT_FALSE(w.Header().Has("Last-Modified"));
    EXPECT_EQ(w.Body().size(), 100u);
  }
}

TEST(ServeContent, ContentEncodingLeavesTheLengthOut) {
  OpenFile file(sample());
  Request r = makeRequest("GET", {{"Range", "bytes=0-9"}});
  RecordedResponse w;
  w.Header().Set("Content-Encoding", "gzip");
  ASSERT_TRUE(ServeContent(r, w, MimeTable(), "a.json", kModTime, file.fd(), 100));
  EXPECT_EQ(w.Status(), 206);
  EXPECT_FALSE(w.Header().Has("Content-Length"));
  EXPECT_EQ(w.Body(), sample().substr(0, 10));
}

// A reply whose peer goes away once the headers are out.
class BrokenResponse : public RecordedResponse {
 public:
  base::Status Write(std::string_view) override { return base::Fail("connection reset"); }
  base::Status SendFile(int, off_t, uint64_t) override { return base::Fail("connection reset"); }
};

TEST(ServeContent, SendFailureIsReported) {
  OpenFile file(sample());
  for (std::string range : {""s, "bytes=0-9"s, "bytes=0-9,20-29"s}) {
    Request r = makeRequest("GET", range.empty() ? HeaderList{} : HeaderList{{"Range", range}});
    BrokenResponse w;
    EXPECT_FALSE(ServeContent(r, w, MimeTable(), "a.json", kModTime, file.fd(), 100)) << range;
  }
}

TEST(ContentDisposition, EncodesTheNameAsOnePathSegment) {
  struct {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"my report 2024.pdf", "my%20report%202024.pdf"},
      {"Grüße ñ.txt", "Gr%C3%BC%C3%9Fe%20%C3%B1.txt"},
      {"line\nbreak", "line%0Abreak"},
      {"back\\slash", "back%5Cslash"},
      {"say \"hi\".txt", "say%20%22hi%22.txt"},
      {"kept-_.~$&+:=@", "kept-_.~$&+:=@"},
      {"esc,;/?#%'*()!", "esc%2C%3B%2F%3F%23%25%27%2A%28%29%21"},
      {"\r\x7F\xFF", "%0D%7F%FF"},
  };
  for (auto& c : cases) EXPECT_EQ(AttachmentDisposition(c.name), "attachment; filename*=UTF-8''" + c.want) << c.name;
}

TEST(HTTPDate, FormatAndParse) {
  EXPECT_EQ(FormatHTTPDate(kModTime), kLastModified);
  EXPECT_EQ(FormatHTTPDate(base::Time{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  const base::Time t = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "sun, 06 NOV 1994 08:49:37 GMT", "Sun Nov 06 08:49:37 1994"}) {
    auto got = ParseHTTPDate(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, t) << s;
  }
  EXPECT_EQ(ParseHTTPDate("Tuesday, 05-Mar-24 06:07:08 GMT"), sys_days(2024y / March / 5) + 6h + 7min + 8s);
  for (std::string_view s :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 PST",
        "Sunday, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"})
    EXPECT_FALSE(ParseHTTPDate(s)) << s;
  // Valid dates beyond the years base::Time holds are held at their edge.
  EXPECT_EQ(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT"), base::ClampedTime(INT64_MAX));
  EXPECT_EQ(ParseHTTPDate("Mon, 01 Jan 1001 00:00:00 GMT"), base::ClampedTime(INT64_MIN));
}

}  // namespace
}  // namespace http
