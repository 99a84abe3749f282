// The request guard: only the helper's own loopback names, only its own origin or the allowed
// origins of the settings, cross-origin headers for allowed foreign pages, and every preflight
// answered here.
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/unicode.h"
#include "core/access.h"
#include "core/reply.h"

namespace server {

bool Access::ownHost(std::string_view host) const {
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (base::EqualFoldASCII(host, fmt::format("{}:{}", name, port))) return true;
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

http::Handler Access::guard(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r, http::Response& w) {
    if (!ownHost(r.host)) return fail(w, 421, "This helper answers only on its own address");
    std::string origin(r.headers.Get("Origin"));
    if (!origin.empty() && !isOwnOrigin(origin)) {
      if (!allowedOrigin(origin)) return fail(w, 403, "This page may not use Vantry Connect");
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Add("Vary", "Origin");
      w.Header().Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Content-Disposition");
    }
    if (r.method == "OPTIONS") {
      w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
      w.Header().Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Range, Last-Event-ID");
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
