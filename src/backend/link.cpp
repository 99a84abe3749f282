#include "backend/link.h"

#include <chrono>

#include "auth/token.h"
#include "core/reply.h"
#include "core/trustedkeys.h"

namespace server {

namespace {

// Wrong attempts in a row that lock linking out, and for how long.
constexpr std::int64_t kMaxLinkFailures = 5;
constexpr std::chrono::seconds kLinkLockout{60};

constexpr std::string_view kMsgLockedOut = "Too many wrong codes. Wait a minute and try again";
constexpr std::string_view kMsgNoToken = "Send the link token";
constexpr std::string_view kMsgWrongCode = "The code is wrong or has expired. Use the code shown in the helper now";
constexpr std::string_view kMsgLinkedAlready = "This account's workspace is already linked to this helper";
constexpr std::string_view kMsgNotSaved = "The link could not be saved";

// v in base 36 with the digits 0-9 and a-z, led by "-" when negative.
std::string base36(std::int64_t v) {
  constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out;
  do {
    out.insert(out.begin(), digits[u % 36]);
    u /= 36;
  } while (u != 0);
  if (v < 0) out.insert(out.begin(), '-');
  return out;
}

// The "token" member of the body; an unreadable body, or a token that is not a string, fails.
base::Result<std::string> readLinkToken(http::Request& r) {
  auto v = readJSON(r);
  BASE_TRY(v);
  std::string token;
  if (v->is_null()) return token;
  if (!v->is_object()) return base::Fail("link body is not an object");
  base::ObjectReader in(v->get_object(), "link body");
  in.Str("token", token);
  BASE_TRY(in.Done());
  return token;
}

}  // namespace

void LinkArea::Register(Routes& routes) {
  routes.Add("POST", "/v1/link", Check::None, [this](auto& r, auto& w) { link(r, w); });
}

void LinkArea::link(http::Request& r, http::Response& w) {
  // The body is read before the lock, under the engine's deadlines, so a client that sends
  // half a body holds up no other link attempt. What it says is judged under the lock.
  auto token = readLinkToken(r);
  std::lock_guard lock(linkMu_);  // held until the reply is written
  const base::Time at = now();
  if (at < linkLockedTo_) return fail(w, 429, kMsgLockedOut);
  if (!token) return fail(w, 400, kMsgNoToken);

  auto claims = auth::Verify(*token, publicKeys(cfg), auth::kKindLink, at);
  // A code offered with an accepted token is used up from here on, whatever follows.
  if (!claims || !cfg.UseLinkCode(claims->Code, at)) {
    if (++linkFailures_ >= kMaxLinkFailures) {
      linkFailures_ = 0;
      linkLockedTo_ = at + kLinkLockout;
    }
    return fail(w, 401, kMsgWrongCode);
  }
  linkFailures_ = 0;

  if (cfg.LinkFor(claims->Sub, claims->Ws)) return fail(w, 409, kMsgLinkedAlready);

  config::Link l;
  l.ID = claims->Lid.empty() ? "l_" + base36(at.time_since_epoch().count()) : claims->Lid;
  l.OwnerID = claims->Sub;
  l.Workspace = claims->Ws;
  l.AccountName = claims->Name;
  l.Email = claims->Email;
  l.WorkspaceName = claims->WsName;
  l.Secret = claims->Lsec;
  l.LinkedAt = at;
  if (!cfg.AddLink(l)) return fail(w, 500, kMsgNotSaved);
  notify.Send();

  base::json::object o;
  o["helperId"] = cfg.Snapshot()->HelperID;
  o["linked"] = true;
  writeJSON(w, 200, o);
}

}  // namespace server
