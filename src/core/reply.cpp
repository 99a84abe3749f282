#include "core/reply.h"

#include <cerrno>
#include <string>

#include "base/ascii.h"

namespace server {

namespace json = base::json;

constexpr std::string_view kBodyTooLarge = "http: request body too large";

void setJSONHeaders(http::Response& w) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
}

void writeJSONText(http::Response& w, int status, std::string_view text) {
  setJSONHeaders(w);
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  (void)w.Write(text);
}

void writeJSON(http::Response& w, int status, const json::value& v) {
  std::string body = base::EncodeJSON(v);
  body += '\n';
  writeJSONText(w, status, body);
}

void fail(http::Response& w, int status, std::string_view message) {
  json::object o;
  o["customMessage"] = message;
  o["statusCode"] = status;
  writeJSON(w, status, o);
}

void failErr(http::Response& w, const base::Error& e) {
  using K = base::ErrKind;
  // A name the volume cannot hold is the request's fault, whichever call met it.
  if (e.code == ENAMETOOLONG) return fail(w, 400, kMsgNameTooLong);
  switch (e.kind) {
    case K::NoRoot: return fail(w, 404, "That shared folder is not on this device");
    case K::Outside: return fail(w, 403, "That path is outside the shared folder");
    case K::NotFound: return fail(w, 404, "The file or folder was not found");
    case K::Exists: return fail(w, 409, "A file or folder with that name already exists");
    case K::Denied: return fail(w, 403, "This PC does not allow that for this file or folder");
    case K::Busy: return fail(w, 503, "Too many files are open on this PC right now; try again in a moment");
    case K::Other: return fail(w, 500, "Vantry Connect could not do that");
    case K::BadRequest: return fail(w, 400, e.message ? std::string_view(*e.message) : kMsgBadRequest);
  }
}

base::Error badRequest(std::string_view message) {
  base::Error e{base::ErrKind::BadRequest, std::string(kErrBadRequestText) + ": " + std::string(message)};
  e.message = std::string(message);
  return e;
}

namespace {

// A body that could not be read is the caller's mistake; what the reader said stays in the
// text, never in the message.
base::Error unreadBody(const base::Error& e) {
  base::Error bad = e.Wrap(kErrBadRequestText);
  bad.kind = base::ErrKind::BadRequest;
  bad.message.reset();
  return bad;
}

}  // namespace

base::Result<json::value> readJSON(http::Request& r) {
  // The streaming parser says where the first value ends, piece by piece, so a body is never
  // read past it; the value itself is then parsed from its whole text at once, because
  // Boost.JSON's numbers can come out a bit different when their digits arrive split between
  // pieces, and a value must not depend on how the connection cut the body.
  json::stream_parser p;
  std::string text;
  size_t total = 0;
  char buf[16384];
  boost::system::error_code ec;
  while (!p.done()) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n) return std::unexpected(unreadBody(n.error()));
    if (*n == 0) break;
    size_t take = std::min(*n, kMaxJSONBody - total);
    total += take;
    size_t used = p.write_some(buf, take, ec);
    if (ec) return std::unexpected(badRequest("invalid JSON: " + ec.message()));
    text.append(buf, used);
    if (!p.done() && take < *n) return std::unexpected(badRequest(kBodyTooLarge));
    if (!p.done() && total == kMaxJSONBody) {
      char extra;
      auto more = r.body->Read(&extra, 1);
      if (more && *more > 0) return std::unexpected(badRequest(kBodyTooLarge));
    }
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec) return std::unexpected(badRequest(total == 0 ? "EOF" : "unexpected EOF"));
  }
  // A body read whole takes in all the blanks after the value, one read in pieces stops at the
  // first; Boost.JSON's number parsing depends on how many bytes follow a number in its buffer,
  // so the value is parsed from its text without them (JSON's blanks are ASCII's).
  auto v = base::ParseFirstJSON(base::TrimSpaceASCII(text));
  if (!v) return std::unexpected(badRequest("invalid JSON: " + v.error().text));
  return v;
}

}  // namespace server
