#include "mintcmd.h"

#include <fmt/format.h>

#include <charconv>

#include "app/flagset.h"
#include "auth/mint.h"
#include "base/random.h"

namespace devbackend {

base::Result<MintRequest> ParseMint(std::span<const std::string> args, base::Time now) {
  const std::string usageLead = "usage: vantry-dev-backend mint access|link -sub ACCOUNT [flags]\n";
  if (args.empty() || (args[0] != auth::kKindAccess && args[0] != auth::kKindLink)) {
    return base::Fail(usageLead, base::ErrKind::BadRequest);
  }
  const bool link = args[0] == auth::kKindLink;
  MintRequest req;
  std::string sub, ws, life = "300", code, name, email, wsName, lid, lsec;
  bool noSecret = false;
  app::FlagSet flags("vantry-dev-backend mint " + args[0]);
  flags.String("dir", &req.dir, "key folder (default: $XDG_CONFIG_HOME/VantryDevBackend)");
  flags.String("sub", &sub, "the account id (required)");
  flags.String("ws", &ws, "the workspace id (empty: every workspace)");
  flags.String("life", &life, "lifetime in seconds, at most 900 (default 300)");
  if (link) {
    flags.String("code", &code, "the link code the helper shows (required)");
    flags.String("name", &name, "the account's display name");
    flags.String("email", &email, "the account's e-mail address");
    flags.String("ws-name", &wsName, "the workspace's name");
    flags.String("lid", &lid, "the link id (default: the helper makes one)");
    flags.String("lsec", &lsec, "the link secret (default: a random one)");
    flags.Bool("no-secret", &noSecret, "mint without a link secret (the helper then sends no notices)");
  }
  std::string message;
  switch (flags.Parse(args.subspan(1), message)) {
    case app::FlagSet::Outcome::Parsed: break;
    case app::FlagSet::Outcome::Help: return base::Fail(message);
    case app::FlagSet::Outcome::Error: return base::Fail(message, base::ErrKind::BadRequest);
  }
  auto bad = [&](std::string_view problem) {
    return base::Fail(fmt::format("{}\n{}", problem, flags.Usage()), base::ErrKind::BadRequest);
  };
  if (sub.empty()) return bad("-sub is required");
  if (link && code.empty()) return bad("-code is required for a link token");
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(life.data(), life.data() + life.size(), seconds);
  if (ec != std::errc{} || end != life.data() + life.size() || seconds <= 0 || seconds > kMaxLifeSeconds) {
    return bad("-life must be 1 to 900 seconds");
  }
  req.claims = auth::NewClaims(args[0], sub, ws, now, std::chrono::seconds(seconds));
  if (link) {
    req.claims.Code = code;
    req.claims.Name = name;
    req.claims.Email = email;
    req.claims.WsName = wsName;
    req.claims.Lid = lid;
    if (!noSecret) req.claims.Lsec = lsec.empty() ? base::RandomHex(16) : lsec;
  }
  return req;
}

}  // namespace devbackend
