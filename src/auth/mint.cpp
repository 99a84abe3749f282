#include "auth/mint.h"

#include <sodium.h>

#include "auth/base64.h"
#include "base/unicode.h"

namespace auth {

base::Result<Minter> Minter::FromSeed(const Seed& seed) {
  if (sodium_init() < 0) return base::Fail("libsodium could not start");
  Minter m;
  crypto_sign_seed_keypair(m.public_.data(), m.secret_.data(), seed.data());
  return m;
}

base::Result<Minter> Minter::FromSeedHex(std::string_view hex) {
  hex = base::TrimSpace(hex);
  Seed seed{};
  size_t len = 0;
  if (sodium_hex2bin(seed.data(), seed.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != seed.size())
    return base::Fail("a seed must be 64 hexadecimal digits", base::ErrKind::BadRequest);
  auto m = FromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  return m;
}

Minter::~Minter() { sodium_memzero(secret_.data(), secret_.size()); }

std::string Minter::KeyText() const { return EncodeBase64(public_, Base64::Std); }

std::string Minter::Sign(std::string_view payloadPart) const {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(payloadPart.data()),
                       payloadPart.size(), secret_.data());
  return EncodeBase64(sig, Base64::UrlRaw);
}

std::string Minter::MintPayload(std::string_view json) const {
  std::string payload =
      EncodeBase64({reinterpret_cast<const unsigned char*>(json.data()), json.size()}, Base64::UrlRaw);
  return payload + "." + Sign(payload);
}

std::string Minter::Mint(const Claims& c) const { return MintPayload(base::EncodeJSON(ToJSON(c))); }

Claims NewClaims(std::string_view kind, std::string_view sub, std::string_view ws, base::Time now,
                 std::chrono::seconds life) {
  Claims c;
  c.Sub = sub;
  c.Aud = kAudience;
  c.Kind = kind;
  c.Ws = ws;
  c.Iat = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  c.Exp = c.Iat + life.count();
  return c;
}

}  // namespace auth
