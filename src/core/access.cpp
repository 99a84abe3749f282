#include "core/access.h"

#include <sodium.h>

#include "auth/token.h"
#include "base/unicode.h"
#include "core/reply.h"
#include "core/trustedkeys.h"

namespace server {

namespace {

constexpr std::string_view kCookieName = "vch_admin";
constexpr std::string_view kNotAdmin = "Open the settings from the Vantry Connect icon";

// False for an empty secret or another length; otherwise compares every byte.
bool sameSecret(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  return sodium_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// The value of the first cookie named name in the request's Cookie headers.
std::optional<std::string_view> cookie(const http::Request& r, std::string_view name) {
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = base::TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || base::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

config::Link linkOf(const http::Request& r) { return r.caller ? r.caller->link : config::Link{}; }
std::int64_t tokenExpiry(const http::Request& r) { return r.caller ? r.caller->expires : 0; }

std::optional<auth::Claims> Access::bearer(const http::Request& r) const {
  std::string_view header = r.headers.Get("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!header.starts_with(scheme)) return std::nullopt;
  auto claims = auth::Verify(header.substr(scheme.size()), publicKeys(cfg), auth::kKindAccess, now(), &verified_);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

http::Admission Access::admission(const http::Request& r) const {
  if (auto claims = bearer(r)) {
    // A token whose account is not linked here is a stranger's: answered (409) as an unknown
    // caller is, within the budget all of them share, never with a share of its own.
    if (!cfg.LinkFor(claims->Sub, claims->Ws)) return {.known = false};
    return {.known = true, .account = "token:" + claims->Sub};
  }
  std::string_view key = r.headers.Get("X-Admin-Key");
  if (isAdmin(r) || (!key.empty() && sameSecret(key, cfg.Snapshot()->AdminSecret))) {
    return {.known = true, .account = "settings"};
  }
  return {.known = false, .open = open_.contains(std::pair<std::string, std::string>(r.method, r.path))};
}

http::Handler Access::authorized(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r, http::Response& w) {
    auto claims = bearer(r);
    if (!claims) return fail(w, 401, "Sign in to Vantry to use this helper");
    auto found = cfg.LinkFor(claims->Sub, claims->Ws);
    if (!found) return fail(w, 409, "This helper is not linked to your account in this workspace yet");
    if (r.method != "GET" && changing_) changing_();
    r.caller = std::make_shared<const http::CallerContext>(http::CallerContext{std::move(*found), claims->Exp});
    next(r, w);
  };
}

bool Access::isAdmin(const http::Request& r) const {
  auto value = cookie(r, kCookieName);
  return value && sameSecret(*value, cfg.Snapshot()->AdminSecret);
}

http::Handler Access::adminOnly(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& r, http::Response& w) {
    if (!isAdmin(r)) return fail(w, 403, kNotAdmin);
    if (r.method == "GET" || isOwnOrigin(r.headers.Get("Origin"))) return next(r, w);
    fail(w, 403, "Change the settings in Vantry Connect's own page");
  };
}

bool Access::fromThisPC(http::Response& w, const http::Request& r) const {
  if (sameSecret(r.headers.Get("X-Admin-Key"), cfg.Snapshot()->AdminSecret)) return true;
  fail(w, 403, kNotAdmin);
  return false;
}

std::string Access::AdminURL() const { return ownOrigin() + "/admin/enter?k=" + entry_.Make(now()); }

bool Access::enter(http::Request& r, http::Response& w) const {
  std::string secret = cfg.Snapshot()->AdminSecret;
  const std::string key(r.Query("k"));
  if (!entry_.Use(key, now()) && !sameSecret(key, secret)) return false;
  w.Header().Add("Set-Cookie", std::string(kCookieName) + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
  w.Header().Set("Location", "/");
  w.WriteHeader(303);
  return true;
}

void Access::addEntryKey(http::Request& r, http::Response& w) const {
  if (!fromThisPC(w, r)) return;
  if (!entry_.Add(std::string(r.headers.Get("X-Entry-Key")), now())) {
    return fail(w, 400, "Send an entry key of 32 hexadecimal digits");
  }
  w.WriteHeader(204);
}

}  // namespace server
