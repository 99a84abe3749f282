// Who may call what: bearer tokens for the file routes, the settings cookie (and the helper's
// own origin for changes) for the settings routes, the X-Admin-Key header for another start
// of the program on this computer. All rest on secrets compared in constant time.
#include <sodium.h>

#include <thread>

#include "auth/token.h"
#include "base/unicode.h"
#include "server/reply.h"
#include "server/server.h"

namespace server {

namespace {

constexpr std::string_view kCookieName = "vch_admin";
constexpr std::string_view kLinkKey = "ctxLink";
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

config::Link linkOf(const http::Request& r) {
  auto it = r.values.find(kLinkKey);
  if (it == r.values.end()) return {};
  if (const auto* l = std::any_cast<config::Link>(&it->second)) return *l;
  return {};
}

void Server::dropUsage() {
  // Counts still running stay: they finish, and are kept, for the requests waiting on them.
  std::lock_guard lock(usageMu_);
  std::erase_if(counts_, [](const auto& kv) { return kv.second->finished; });
}

http::Handler Server::authorized(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r, http::Response& w) {
    std::string_view header = r.headers.Get("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!header.starts_with(scheme)) return fail(w, 401, "Sign in to Vantry to use this helper");
    auto keys = publicKeys();
    auto claims = auth::Verify(header.substr(scheme.size()), keys, auth::kKindAccess, now());
    if (!claims) return fail(w, 401, "Sign in to Vantry to use this helper");
    auto found = cfg.LinkFor(claims->Sub, claims->Ws);
    if (!found) return fail(w, 409, "This helper is not linked to your account in this workspace yet");
    if (r.method != "GET") dropUsage();
    r.values[std::string(kLinkKey)] = *found;
    next(r, w);
  };
}

bool Server::isAdmin(const http::Request& r) const {
  auto value = cookie(r, kCookieName);
  return value && sameSecret(*value, cfg.Snapshot()->AdminSecret);
}

http::Handler Server::adminOnly(http::Handler next) {
  return [this, next = std::move(next)](http::Request& r, http::Response& w) {
    if (!isAdmin(r)) return fail(w, 403, kNotAdmin);
    if (r.method == "GET" || isOwnOrigin(r.headers.Get("Origin"))) return next(r, w);
    fail(w, 403, "Change the settings in Vantry Connect's own page");
  };
}

bool Server::fromThisPC(http::Response& w, const http::Request& r) const {
  if (sameSecret(r.headers.Get("X-Admin-Key"), cfg.Snapshot()->AdminSecret)) return true;
  fail(w, 403, kNotAdmin);
  return false;
}

std::string Server::AdminURL() const {
  return ownOrigin() + "/admin/enter?k=" + cfg.Snapshot()->AdminSecret;
}

void Server::enter(http::Request& r, http::Response& w) {
  std::string secret = cfg.Snapshot()->AdminSecret;
  if (!sameSecret(r.Query("k"), secret)) return fail(w, 403, kNotAdmin);
  w.Header().Add("Set-Cookie", std::string(kCookieName) + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
  w.Header().Set("Location", "/");
  w.WriteHeader(303);
}

void Server::adminShow(http::Request& r, http::Response& w) {
  if (!fromThisPC(w, r)) return;
  if (!show_) return fail(w, 501, "No settings window here");
  std::thread(show_).detach();
  w.WriteHeader(204);
}

void Server::adminQuit(http::Request& r, http::Response& w) {
  if (!fromThisPC(w, r)) return;
  if (!quit_) return fail(w, 501, "The helper could not do that");
  w.WriteHeader(204);
  std::thread(quit_).detach();
}

}  // namespace server
