// The backend's signed tokens. A token is "<payload>.<signature>": the claims as a JSON object
// and the 64-byte Ed25519 signature over the payload text exactly as it stands in the token,
// both in URL-safe base64 without padding. The helper only verifies tokens; it never issues
// them (the signing side, for tests and development tools, is auth/mint.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "auth/key.h"
#include "auth/verified.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace auth {

inline constexpr std::string_view kAudience = "vantry-pc-helper";
inline constexpr std::string_view kKindAccess = "access";  // the file calls
inline constexpr std::string_view kKindLink = "link";      // linking an account with a code

// A token may live at most this long (exp - iat) ...
inline constexpr std::chrono::seconds kMaxLifetime{900};
// ... and may be issued at most this far ahead of the helper's clock.
inline constexpr std::chrono::seconds kClockSkew{60};

// The error texts of Verify. Callers answer with their own messages; these never reach a reply.
inline constexpr std::string_view kErrMalformed = "token is malformed";
inline constexpr std::string_view kErrBadSignature = "token signature is not valid";
inline constexpr std::string_view kErrNotForHelper = "token is not for this helper";
inline constexpr std::string_view kErrExpired = "token has expired";

// The payload of a token. Times are seconds since 1970-01-01 UTC.
struct Claims {
  std::string Sub;     // "sub": the person's account ID
  std::string Aud;     // "aud": must be kAudience
  std::string Kind;    // "kind": kKindAccess or kKindLink
  std::string Code;    // "code": the link code typed by the person (link tokens)
  std::string Ws;      // "ws": the workspace ID
  std::int64_t Iat = 0;  // "iat": issued at
  std::int64_t Exp = 0;  // "exp": expires at
  std::string Name;    // "name": the account's display name
  std::string Email;   // "email": the account's e-mail address
  std::string WsName;  // "wsName": the workspace's name
  std::string Lid;     // "lid": the link ID chosen by the backend
  std::string Lsec;    // "lsec": the link's secret shared with the backend

  bool operator==(const Claims&) const = default;
};

// The claims as a JSON object, members in the order above; code, ws, name, email, wsName, lid
// and lsec are left out when empty.
base::json::object ToJSON(const Claims& c);

// Checks a token and returns its claims. In order, the first failure deciding:
//  1. white space at both ends is removed; the text must be two non-empty parts around the
//     first "." and the signature part must decode to 64 bytes      -> kErrMalformed
//  2. some key of keys, tried in order, verifies the signature      -> else kErrBadSignature
//  3. the payload decodes to a JSON object of the claims' types     -> else kErrMalformed
//     (member names match without regard to letter case; others are ignored)
//  4. aud is kAudience, kind is the expected kind, sub is not empty,
//     exp - iat <= kMaxLifetime and iat <= now + kClockSkew        -> else kErrNotForHelper
//  5. now is before exp                                             -> else kErrExpired
// The payload is never decoded or read unless the signature holds. The time comes only from
// now. No logging: safe to call from any number of threads at once. Errors are of kind Other.
// With verified, step 2 asks it (and it remembers what verified); the answer is the same.
base::Result<Claims> Verify(std::string_view token, std::span<const PublicKey> keys, std::string_view kind,
                            base::Time now, VerifiedSignatures* verified = nullptr);

// Step 2 of Verify on its own: true when signature is 64 bytes and one of keys verifies it as
// a plain Ed25519 signature (RFC 8032: no pre-hashing, no context) of message.
bool SignatureValid(std::string_view message, std::span<const unsigned char> signature,
                    std::span<const PublicKey> keys);
// The first of keys that verifies signature as SignatureValid does; nullptr when none does.
const PublicKey* SignedBy(std::string_view message, std::span<const unsigned char> signature,
                          std::span<const PublicKey> keys);

}  // namespace auth
