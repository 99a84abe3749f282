// `vantry-dev-backend mint access|link [flags]`: the claims of a token to mint, read from the
// command line with the helper's own flag conventions.
#pragma once

#include <span>
#include <string>

#include "auth/token.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace devbackend {

// The longest lifetime a token may have for the helper to accept it.
inline constexpr std::int64_t kMaxLifeSeconds = 900;

struct MintRequest {
  std::string dir;  // -dir: the key folder; empty means the default one
  auth::Claims claims;
};

// args: the kind ("access" or "link") and its flags: -sub (required), -ws, -life seconds
// (default 300, at most kMaxLifeSeconds), and for link tokens -code (required), -name, -email,
// -ws-name, -lid, -lsec (a random secret when not given) and -no-secret (no "lsec" at all).
// Claims are issued at now. Errors of kind BadRequest carry the problem and the usage
// listing; -h gives the usage listing as an error of kind Other.
base::Result<MintRequest> ParseMint(std::span<const std::string> args, base::Time now);

}  // namespace devbackend
