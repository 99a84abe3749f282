// Tokens and key texts as they arrive from outside: an Authorization header's token goes
// through Verify, a key text from the backend through ParsePublicKey.
//
// The first byte picks the form. Bit 0 clear: the rest is a token as sent (also read as a key
// text). Bit 0 set: the rest is a token's payload, signed here with a fixed key, so the
// fuzzer reaches the claims past the signature check. Bit 1 picks the expected kind.
// Whatever Verify accepts must keep every rule it promises, and survive being minted again.
#include <chrono>
#include <cstdint>
#include <string>

#include "auth/base64.h"
#include "auth/key.h"
#include "auth/mint.h"
#include "auth/token.h"
#include "check.h"

namespace {

// 2026-01-01T00:00:00Z, the helper's clock in every run.
constexpr std::int64_t kNow = 1767225600;

const auth::Minter& signer() {
  static const auth::Minter m = [] {
    auth::Seed seed;
    seed.fill(7);
    return *auth::Minter::FromSeed(seed);
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  const std::string_view kind = data[0] & 2 ? auth::kKindLink : auth::kKindAccess;
  std::string_view rest = fuzz::Text(data + 1, size - 1);
  const auth::PublicKey keys[] = {signer().Key()};
  const base::Time now{std::chrono::seconds(kNow)};

  if (!sign) {
    if (auto key = auth::ParsePublicKey(rest)) {
      auto again = auth::ParsePublicKey(auth::EncodeBase64(*key, auth::Base64::Std));
      Check(again && *again == *key, "a parsed key reads back from its standard form");
    }
  }
  std::string token = sign ? signer().MintPayload(rest) : std::string(rest);
  auto claims = auth::Verify(token, keys, kind, now);
  if (!claims) {
    const auto& t = claims.error().text;
    Check(t == auth::kErrMalformed || t == auth::kErrBadSignature || t == auth::kErrNotForHelper ||
              t == auth::kErrExpired,
          "Verify fails only with its own texts");
    return 0;
  }
  Check(claims->Aud == auth::kAudience && claims->Kind == kind && !claims->Sub.empty(),
        "an accepted token is for this helper");
  Check(claims->Exp > kNow && claims->Iat <= kNow + auth::kClockSkew.count(), "an accepted token is current");
  Check(claims->Exp - claims->Iat <= auth::kMaxLifetime.count(), "an accepted token lives no longer than allowed");
  auto again = auth::Verify(signer().Mint(*claims), keys, kind, now);
  Check(again && *again == *claims, "accepted claims survive being minted again");
  return 0;
}
