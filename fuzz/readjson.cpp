// Request bodies read as JSON (every POST of the service goes through readJSON). The body
// arrives in pieces of the sizes the first byte picks, as a socket delivers it; a body that
// cannot be read is a bad request, never a crash or a value made of half a body.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "check.h"
#include "core/reply.h"
#include "http/message.h"

namespace {

// The body in pieces of at most piece bytes; fails as a cut connection at cutAt, if set.
class PieceBody final : public http::BodyReader {
 public:
  PieceBody(std::string_view body, size_t piece, bool cut) : body_(body), piece_(piece), cut_(cut) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (body_.empty()) {
      if (cut_) return base::Fail("read body: connection cut", base::ErrKind::BadRequest);
      return 0;
    }
    size_t k = std::min({n, piece_, body_.size()});
    std::copy_n(body_.data(), k, buf);
    body_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view body_;
  size_t piece_;
  bool cut_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  if (size == 0) return 0;
  const size_t piece = (data[0] & 0x7f) + 1;
  const bool cut = data[0] & 0x80;
  std::string_view body = fuzz::Text(data + 1, size - 1);

  PieceBody reader(body, piece, cut);
  http::Request r;
  r.method = "POST";
  r.body = &reader;
  auto v = server::readJSON(r);
  if (!v) {
    Check(v.error().kind == base::ErrKind::BadRequest, "an unreadable body is a bad request");
    http::RecordedResponse w;
    server::failErr(w, v.error());
    Check(w.Status() == 400, "an unreadable body answers 400");
    return 0;
  }
  // A value was read whole: it is what the body's first value says, in whatever pieces.
  PieceBody whole(body, body.size() + 1, false);
  r.body = &whole;
  auto same = server::readJSON(r);
  Check(same && *same == *v, "the pieces a body arrives in do not change its value");
  return 0;
}
