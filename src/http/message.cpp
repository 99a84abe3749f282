#include "http/message.h"

#include <unistd.h>

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>

#include "base/ascii.h"

namespace http {

namespace {

// Walks the query as an HTML form would have encoded it: pairs split at "&", key and value at
// the first "=", "+" standing for a space. A pair with an invalid escape or a ";" is skipped,
// as browsers' form decoders and Go's do; the other pairs still count.
template <typename Visit>
void eachQueryPair(std::string_view query, Visit visit) {
  namespace urls = boost::urls;
  const urls::encoding_opts form(/*space_as_plus=*/true);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = urls::make_pct_string_view(pair.substr(0, eq));
    auto value = urls::make_pct_string_view(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (visit(key->decode(form), *value, form)) return;
  }
}

}  // namespace

base::Result<std::optional<size_t>> BodyReader::ReadToPipe(int, size_t) { return std::nullopt; }

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.name, name); });
}

std::string Request::Query(std::string_view key) const {
  std::string found;
  eachQueryPair(rawQuery,
                [&](const std::string& k, boost::urls::pct_string_view v, const boost::urls::encoding_opts& form) {
                  if (k != key) return false;
                  found = v.decode(form);
                  return true;
                });
  return found;
}

std::vector<std::string> Request::QueryAll(std::string_view key) const {
  std::vector<std::string> found;
  eachQueryPair(rawQuery,
                [&](const std::string& k, boost::urls::pct_string_view v, const boost::urls::encoding_opts& form) {
                  if (k == key) found.push_back(v.decode(form));
                  return false;
                });
  return found;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  eachQueryPair(rawQuery, [&](const std::string& k, boost::urls::pct_string_view, const boost::urls::encoding_opts&) {
    found = k == key;
    return found;
  });
  return found;
}

void RecordedResponse::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

base::Status RecordedResponse::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!headOnly_) body_.append(data);
  return {};
}

base::Status RecordedResponse::SendFile(int fd, off_t offset, uint64_t count) {
  if (status_ == 0) WriteHeader(200);
  if (headOnly_) return {};
  char buf[16384];
  while (count > 0) {
    ssize_t n = ::pread(fd, buf, std::min<uint64_t>(count, sizeof buf), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("sendfile");
    if (n == 0) return base::Fail("sendfile: the file ended before the region did");
    body_.append(buf, size_t(n));
    offset += n;
    count -= uint64_t(n);
  }
  return {};
}

void PlainText(Response& w, int status, std::string_view text) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
}

base::Status Response::Send(BodySource& source) {
  for (;;) {
    BASE_ASSIGN_OR_RETURN(auto piece, source.Next());
    switch (piece.kind) {
      case BodyPiece::Kind::Bytes:
        if (!piece.bytes.empty()) BASE_TRY(Write(piece.bytes));
        break;
      case BodyPiece::Kind::File: BASE_TRY(SendFile(piece.fd, piece.offset, piece.length)); break;
      case BodyPiece::Kind::Later:
        BASE_TRY(Flush());  // what was made so far goes out before the wait, not after it
        Suspend([&](std::function<void()> wake) { source.Ready(std::move(wake)); }, piece.until);
        break;
      case BodyPiece::Kind::End: return {};
    }
  }
}

void Response::SendLater(std::unique_ptr<BodySource> source) {
  if (!Send(*source)) Cut();
}

}  // namespace http
