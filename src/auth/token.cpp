#include "auth/token.h"

#include <sodium.h>

#include <optional>

#include "auth/base64.h"
#include "base/random.h"
#include "base/unicode.h"

namespace auth {

namespace {

std::unexpected<base::Error> fail(std::string_view text) { return base::Fail(std::string(text)); }

// The claims in payload, or none when it is not a JSON object whose members have the claims'
// types. Absent and null members keep their zero values.
std::optional<Claims> readClaims(std::string_view payload) {
  auto v = base::ParseJSON(payload);
  if (!v || !v->is_object()) return std::nullopt;
  Claims c;
  base::ObjectReader r(v->get_object(), "token claims");
  r.Str("sub", c.Sub)
      .Str("aud", c.Aud)
      .Str("kind", c.Kind)
      .Str("code", c.Code)
      .Str("ws", c.Ws)
      .Int("iat", c.Iat)
      .Int("exp", c.Exp)
      .Str("name", c.Name)
      .Str("email", c.Email)
      .Str("wsName", c.WsName)
      .Str("lid", c.Lid)
      .Str("lsec", c.Lsec);
  if (!r.Done()) return std::nullopt;
  return c;
}

// exp - iat > kMaxLifetime, exactly even where the difference does not fit 64 bits: a token
// from the far past to the far future must not pass as short-lived by wrapping around.
bool livesTooLong(std::int64_t iat, std::int64_t exp) {
  std::int64_t life;
  if (__builtin_sub_overflow(exp, iat, &life)) return exp > iat;
  return life > kMaxLifetime.count();
}

}  // namespace

base::json::object ToJSON(const Claims& c) {
  base::json::object o;
  auto optional = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  o["sub"] = c.Sub;
  o["aud"] = c.Aud;
  o["kind"] = c.Kind;
  optional("code", c.Code);
  optional("ws", c.Ws);
  o["iat"] = c.Iat;
  o["exp"] = c.Exp;
  optional("name", c.Name);
  optional("email", c.Email);
  optional("wsName", c.WsName);
  optional("lid", c.Lid);
  optional("lsec", c.Lsec);
  return o;
}

const PublicKey* SignedBy(std::string_view message, std::span<const unsigned char> signature,
                          std::span<const PublicKey> keys) {
  if (signature.size() != crypto_sign_BYTES) return nullptr;
  base::InitRandom();  // libsodium must have started; cheap once it has
  for (const PublicKey& key : keys) {
    if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) == 0)
      return &key;
  }
  return nullptr;
}

bool SignatureValid(std::string_view message, std::span<const unsigned char> signature,
                    std::span<const PublicKey> keys) {
  return SignedBy(message, signature, keys) != nullptr;
}

base::Result<Claims> Verify(std::string_view token, std::span<const PublicKey> keys, std::string_view kind,
                            base::Time now, VerifiedSignatures* verified) {
  token = base::TrimSpace(token);
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return fail(kErrMalformed);
  std::string_view payloadPart = token.substr(0, dot);
  std::string_view signaturePart = token.substr(dot + 1);
  if (payloadPart.empty() || signaturePart.empty()) return fail(kErrMalformed);

  auto signature = DecodeBase64(signaturePart, Base64::UrlRaw);
  if (!signature || signature->size() != crypto_sign_BYTES) return fail(kErrMalformed);
  const bool valid =
      verified ? verified->Valid(payloadPart, *signature, keys) : SignatureValid(payloadPart, *signature, keys);
  if (!valid) return fail(kErrBadSignature);

  auto payload = DecodeBase64(payloadPart, Base64::UrlRaw);
  if (!payload) return fail(kErrMalformed);
  auto claims = readClaims(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims) return fail(kErrMalformed);

  if (claims->Aud != kAudience || claims->Kind != kind || claims->Sub.empty()) return fail(kErrNotForHelper);
  // Claims are whole seconds, so comparing them with now rounded down is exact.
  std::int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (livesTooLong(claims->Iat, claims->Exp) || claims->Iat > nowSec + kClockSkew.count())
    return fail(kErrNotForHelper);
  if (nowSec >= claims->Exp) return fail(kErrExpired);
  return std::move(*claims);
}

}  // namespace auth
