// The signing side of tokens, for tests and development tools only (library vantry_auth_mint;
// the helper never links it). A Minter holds an Ed25519 key pair derived from a 32-byte seed,
// so fixed seeds give the same keys and the same tokens on every run.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "auth/key.h"
#include "auth/token.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace auth {

using Seed = std::array<unsigned char, 32>;

// Lifetime that NewClaims gives a token unless told otherwise.
inline constexpr std::chrono::seconds kDefaultLifetime{300};

class Minter {
 public:
  // Fails only when libsodium cannot start.
  static base::Result<Minter> FromSeed(const Seed& seed);
  // The seed as 64 hexadecimal digits (white space at both ends is ignored).
  static base::Result<Minter> FromSeedHex(std::string_view hex);

  Minter(const Minter&) = default;
  Minter& operator=(const Minter&) = default;
  ~Minter();  // wipes the secret key

  const PublicKey& Key() const { return public_; }
  // The public key in standard padded base64, as the backend publishes keys.
  std::string KeyText() const;

  // A token carrying c (encoded as ToJSON does).
  std::string Mint(const Claims& c) const;
  // A token whose payload is the given text, taken as it is: for payloads no Claims can give.
  std::string MintPayload(std::string_view json) const;
  // The signature part for a payload part, both URL-safe base64 without padding.
  std::string Sign(std::string_view payloadPart) const;

 private:
  Minter() = default;
  PublicKey public_{};
  std::array<unsigned char, 64> secret_{};
};

// Claims of the given kind for sub in workspace ws, with audience kAudience, issued at now
// (rounded down to the second) and expiring life later.
Claims NewClaims(std::string_view kind, std::string_view sub, std::string_view ws, base::Time now,
                 std::chrono::seconds life = kDefaultLifetime);

}  // namespace auth
