// The request guard: only the helper's own loopback names, only its own origin or the allowed
// origins of the settings, cross-origin headers for allowed foreign pages, and every preflight
// answered here.
#include <charconv>

#include "base/ascii.h"
#include "base/unicode.h"
#include "core/access.h"
#include "core/reply.h"

namespace server {

bool Access::ownHost(std::string_view host) const {
  // "<name>:<port>", compared in its parts: every request asks.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  const std::string_view portText(digits, ec == std::errc() ? size_t(end - digits) : 0);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() == name.size() + 1 + portText.size() && base::EqualFoldASCII(host.substr(0, name.size()), name) &&
        host[name.size()] == ':' && host.substr(name.size() + 1) == portText)
      return true;
  }
  return false;
}

bool Access::isOwnOrigin(std::string_view origin) const {
  return base::EqualFoldASCII(origin, ownOrigin()) || base::EqualFoldASCII(origin, "http://localhost:" + itoaPort());
}

bool Access::allowedOrigin(std::string_view origin) const {
  // The record is held for the whole loop: a save on another thread replaces the store's, and a
  // loop over a member of a temporary would go on reading the freed one.
  const auto settings = cfg.Snapshot();
  for (const auto& o : settings->AllowedOrigins)
    if (base::EqualFold(base::TrimTrailingSlashes(o), origin)) return true;
  return false;
}

namespace {

// The resumable uploads (files/uploads.h) speak tus, whose requests use more methods and
// headers than the rest of the API; only their paths widen the cross-origin lists.
bool tusPath(std::string_view path) { return path == "/v1/uploads" || path.starts_with("/v1/uploads/"); }

}  // namespace

http::Handler Access::guard(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r, http::Response& w) {
    const bool tus = tusPath(r.path);
    if (!ownHost(r.host)) return fail(w, 421, "This helper answers only on its own address");
    std::string origin(r.headers.Get("Origin"));
    if (!origin.empty() && !isOwnOrigin(origin)) {
      if (!allowedOrigin(origin)) return fail(w, 403, "This page may not use Vantry Connect");
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Add("Vary", "Origin");
      w.Header().Set("Access-Control-Expose-Headers",
                     tus ? "Content-Length, Content-Range, Content-Disposition, Location, Tus-Resumable, Tus-Version, "
                           "Tus-Extension, Tus-Checksum-Algorithm, Upload-Offset, Upload-Length, Upload-Metadata, "
                           "Upload-Expires"
                         : "Content-Length, Content-Range, Content-Disposition");
    }
    if (r.method == "OPTIONS") {
      if (tus) {
        // The protocol's own discovery is answered with the preflight.
        w.Header().Set("Access-Control-Allow-Methods", "GET, HEAD, POST, PATCH, DELETE, OPTIONS");
        w.Header().Set("Access-Control-Allow-Headers",
                       "Authorization, Content-Type, Tus-Resumable, Upload-Length, Upload-Offset, Upload-Metadata, "
                       "Upload-Checksum, X-Requested-With");
        w.Header().Set("Tus-Resumable", "1.0.0");
        w.Header().Set("Tus-Version", "1.0.0");
        w.Header().Set("Tus-Extension", "creation,creation-with-upload,termination,expiration,checksum");
        w.Header().Set("Tus-Checksum-Algorithm", "sha256");
      } else {
        w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
        w.Header().Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Range, Last-Event-ID");
      }
      w.Header().Set("Access-Control-Max-Age", "600");
      if (r.headers.Get("Access-Control-Request-Private-Network") == "true")
        w.Header().Set("Access-Control-Allow-Private-Network", "true");
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

}  // namespace server
