// Who may call what: the guard in front of every request (the helper's own loopback names,
// its own origin or the allowed ones), bearer tokens for the file routes, the settings cookie
// (and the helper's own origin for changes) for the settings routes, the X-Admin-Key header
// for another start of the program on this computer. All rest on secrets compared in constant
// time. The token check attaches the caller's link to the request, which linkOf reads back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "auth/token.h"
#include "base/timefmt.h"
#include "config/store.h"
#include "core/entrykeys.h"
#include "http/message.h"
#include "http/server.h"

namespace http {

// What the token check learned about the caller: the link of the account that called, and
// when its token expires (Unix seconds), which ends the replies that stay open.
struct CallerContext {
  config::Link link;
  std::int64_t expires = 0;
};

}  // namespace http

namespace server {

struct AccessDeps {
  const config::Store& cfg;
  const base::Clock& now;
  std::int64_t port;
  // Called before a token-checked request that may change files (any method but GET) runs;
  // the file area drops its finished usage counts there.
  std::function<void()> changing;
  EntryKeys& entry;  // the settings window's one-time keys
};

// The checks every area's routes pass (see Routes::Build). Safe to use from many threads.
class Access {
 public:
  explicit Access(const AccessDeps& deps)
      : cfg(deps.cfg), now(deps.now), port(deps.port), changing_(deps.changing), entry_(deps.entry) {}

  // guard.cpp: next behind the guard; the guard answers every preflight itself.
  http::Handler guard(http::Handler next) const;
  std::string ownOrigin() const { return "http://127.0.0.1:" + itoaPort(); }
  bool isOwnOrigin(std::string_view origin) const;

  // access.cpp: next behind the token check, which attaches the caller's link.
  http::Handler authorized(http::Handler next) const;
  // Who a request acts for, as the engine must know before the request is in flight: the
  // subject of a valid access token whose account is linked here, the person at this computer
  // (the settings cookie or X-Admin-Key), or an unknown caller, a stranger's token (valid, but
  // not linked here) included. The token's signature is checked, so no caller can count
  // against another account's share.
  // An unknown caller of a route that checks nobody (openRoute) is open.
  http::Admission admission(const http::Request& r) const;
  // A route that checks nobody: its unknown callers' bodies are wanted. Before serving.
  void openRoute(std::string_view method, std::string_view path) { open_.emplace(method, path); }
  // next behind the settings cookie; a change also needs the helper's own page as origin.
  http::Handler adminOnly(http::Handler next) const;
  bool isAdmin(const http::Request& r) const;
  // Whether the request carries the settings' secret as X-Admin-Key; answers 403 when not.
  bool fromThisPC(http::Response& w, const http::Request& r) const;
  // The settings page's entry address with a new one-time entry key (never the lasting key,
  // since the address goes on a browser's command line).
  std::string AdminURL() const;
  // GET /admin/enter: a one-time entry key, used up here, or the lasting settings key sets the
  // settings cookie and leads to the page. False, with nothing written, for any other key: the
  // caller answers the person who followed a used or expired address.
  bool enter(http::Request& r, http::Response& w) const;
  // POST /admin/entry from another start of the program (X-Admin-Key): takes the one-time key
  // in X-Entry-Key that it is about to open a window with.
  void addEntryKey(http::Request& r, http::Response& w) const;

 private:
  std::string itoaPort() const { return std::to_string(port); }
  bool ownHost(std::string_view host) const;
  bool allowedOrigin(std::string_view origin) const;
  // The claims of the request's bearer access token when it is valid now.
  std::optional<auth::Claims> bearer(const http::Request& r) const;

  const config::Store& cfg;
  const base::Clock& now;
  const std::int64_t port;
  const std::function<void()> changing_;
  EntryKeys& entry_;
  // The web app sends the same token with every request: its signature is checked once.
  mutable auth::VerifiedSignatures verified_;
  // The routes that check nobody, as method and path.
  std::set<std::pair<std::string, std::string>, std::less<>> open_;
};

// The caller's link that authorized attached, or none when the request did not pass it.
config::Link linkOf(const http::Request& r);
// When the caller's token expires (Unix seconds); 0 when the request did not pass the check.
std::int64_t tokenExpiry(const http::Request& r);

}  // namespace server
