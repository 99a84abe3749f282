// The request guard: only the helper's own loopback names, only its own origin or the allowed
// origins of the settings, cross-origin headers for allowed foreign pages, and every preflight
// answered here.
#include <fmt/format.h>

#include "base/unicode.h"
#include "server/access.h"
#include "server/reply.h"

namespace server {

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool equalASCIIFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool Access::ownHost(std::string_view host) const {
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (equalASCIIFold(host, fmt::format("{}:{}", name, port))) return true;
  return false;
}

bool Access::isOwnOrigin(std::string_view origin) const {
  return equalASCIIFold(origin, ownOrigin()) || equalASCIIFold(origin, "http://localhost:" + itoaPort());
}

bool Access::allowedOrigin(std::string_view origin) const {
  for (const auto& o : cfg.Snapshot()->AllowedOrigins)
    if (base::EqualFold(trimSlashes(o), origin)) return true;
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
      w.Header().Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Range");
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
