/*
 * Runs tables of tokens through Verify and compares the outcome with success or the exact error
 * text. The fixture holds two key pairs, one trusted by default and one foreign, and its run
 * helper passes the same table through Verify three times, first without and then with one shared
 * VerifiedSignatures. Rows for the later steps carry a signature that holds, so the refusal has to
 * come from the payload. Time goes in as a value near kNow, which keeps the machine's clock out of
 * the results. Two tests outside the fixture compare the verifier and the signer with written-out
 * RFC 8032 values.
 */
#include "auth/token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/mint.h"
#include "base/random.h"

namespace auth {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
base::Time at(std::int64_t s) { return base::Time(seconds(s)); }

// The same fill byte gives the same seed and so the same Ed25519 key pair in every run; different
// fill bytes give different signers.
Seed seed(unsigned char fill) {
  Seed s;
  s.fill(fill);
  return s;
}

// Encodes text as the payload part of a token is encoded, without signing it, so a test can put a
// payload in front of a signature made for another one.
std::string b64url(std::string_view text) {
  return EncodeBase64({reinterpret_cast<const unsigned char*>(text.data()), text.size()}, Base64::UrlRaw);
}

// One row of a table: the token, what Verify must answer (empty: accepted), and the keys,
// expected kind and time when they differ from the usual ones.
struct Case {
  std::string name;
  std::string token;
  // A view, so it must point at text that outlives the table; the kErr constants do.
  std::string_view want = {};
  // Absent and empty differ: nullopt falls back to the signer's key in run, while a present empty
  // list, written {{}}, means Verify is given no keys at all.
  std::optional<std::vector<PublicKey>> keys = std::nullopt;  // default: the signer's key alone
  std::string_view kind = kKindAccess;
  base::Time now = at(kNow);
};

class Tokens : public testing::Test {
 protected:
  // GoogleTest calls this once before it builds the first fixture object, so libsodium has started
  // before the Minter members below derive their keys.
  static void SetUpTestSuite() { base::InitRandom(); }

  Minter signer = *Minter::FromSeed(seed(1));
  Minter stranger = *Minter::FromSeed(seed(2));

  // An access token issued 10 s ago that lives 300 s.
  static Claims access() {
    // With the times of the comment above, Iat is kNow - 10 and Exp is kNow + 290, so at kNow the
    // token passes the lifetime, skew and expiry checks with room to spare.
    Claims c = NewClaims(kKindAccess, "u_1", "w_1", at(kNow - 10));
    c.Name = "Ada";
    return c;
  }
  // Both times are overwritten after NewClaims has set them, so a test can pick pairs that
  // NewClaims would not produce, such as a lifetime of 901 s.
  static Claims with(std::int64_t iat, std::int64_t exp) {
    Claims c = access();
    c.Iat = iat;
    c.Exp = exp;
    return c;
  }
  // Signs the JSON text as given, without going through Claims. Payloads that ToJSON cannot
  // produce, such as a list or a sub that is a number, thus get past the signature step and reach
  // the decoding.
  std::string signedPayload(std::string_view json) const { return signer.MintPayload(json); }

  // Each table is checked afresh, then twice through one VerifiedSignatures: what it remembers
  // from a case must never change another's answer (cases reuse signatures under other keys).
  void run(const std::vector<Case>& cases) const {
    const std::vector<PublicKey> mine{signer.Key()};
    VerifiedSignatures verified;
    // Pass 0 hands Verify no memory. Pass 1 starts with an empty one and fills it, and pass 2
    // meets what both the same row and the other rows left there.
    for (int pass = 0; pass < 3; ++pass) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (pass ? " (remembered signatures, pass " + std::to_string(pass) + ")" : ""));
        // The vector from value_or is a temporary that lives until the end of this statement. That
        // is long enough for the span Verify receives, and got holds its own strings.
        auto got = Verify(c.token, c.keys.value_or(mine), c.kind, c.now, pass ? &verified : nullptr);
        if (c.want.empty()) {
          EXPECT_TRUE(got.has_value()) << got.error().text;
        } else {
          // An assertion, because error() below may only be read when there is an error. It leaves
          // run but not the calling test, and the trace above names the row and the pass.
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error().text, c.want);
        }
      }
    }
  }
};

TEST_F(Tokens, ShapeAndEncoding) {
  const std::string good = signer.Mint(access());
  // The base64 alphabet has no ".", so the first one is the separator and both parts come out
  // whole.
  const std::string payload = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.find('.') + 1);
  const auto sigBytes = *DecodeBase64(sig, Base64::UrlRaw);
  // "+" belongs to the standard alphabet but not to the URL-safe one. Replacing one character
  // keeps the length, so only the alphabet can be the reason for the refusal.
  std::string stdAlphabet = sig;
  stdAlphabet[0] = '+';

  // A 64-byte signature is 512 bits, which takes 86 characters at 6 bits each, without padding.
  // Verify splits at the first ".", so a second one lands in the signature part and fails to
  // decode there. White space is accepted around the token but not inside it.
  run({
      {.name = "valid", .token = good},
      {.name = "space and line end around", .token = " \t" + good + "\r\n"},
      {.name = "line end before, space after", .token = "\n" + good + " "},
      {.name = "empty", .token = "", .want = kErrMalformed},
      {.name = "no dot", .token = payload + sig, .want = kErrMalformed},
      {.name = "only a dot", .token = ".", .want = kErrMalformed},
      {.name = "empty payload part", .token = "." + sig, .want = kErrMalformed},
      {.name = "empty signature part", .token = payload + ".", .want = kErrMalformed},
      {.name = "second dot after the signature", .token = good + ".x", .want = kErrMalformed},
      {.name = "second dot inside the signature",
       .token = payload + "." + sig.substr(0, 40) + "." + sig.substr(40),
       .want = kErrMalformed},
      {.name = "padded signature", .token = good + "==", .want = kErrMalformed},
      {.name = "signature in the standard alphabet", .token = payload + "." + stdAlphabet, .want = kErrMalformed},
      {.name = "line end inside the signature",
       .token = payload + "." + sig.substr(0, 40) + "\n" + sig.substr(40),
       .want = kErrMalformed},
      {.name = "63-byte signature",
       .token = payload + "." + EncodeBase64(std::span(sigBytes).first(63), Base64::UrlRaw),
       .want = kErrMalformed},
      {.name = "65-byte signature", .token = payload + "." + sig + "AA", .want = kErrMalformed},
  });
}

TEST_F(Tokens, SignatureDecidesBeforeThePayloadIsRead) {
  const std::string good = signer.Mint(access());
  const std::string sig = good.substr(good.find('.') + 1);
  Claims changed = access();
  changed.Sub = "u_2";
  // The changed claims are encoded correctly and carry a genuine signature of the old payload, so
  // nothing but the signature check can refuse this token.
  const std::string forged = b64url(base::EncodeJSON(ToJSON(changed))) + "." + sig;

  // The two payloads "!!!!." differ only in their signature. Under a foreign one the answer is
  // kErrBadSignature; signed as they stand, the signature holds and the decoding fails, giving
  // kErrMalformed. Together the rows fix the order of steps 2 and 3.
  run({
      {.name = "signed by a key not in the list", .token = stranger.Mint(access()), .want = kErrBadSignature},
      {.name = "no keys at all", .token = good, .want = kErrBadSignature, .keys = {{}}},
      {.name = "the right key comes second", .token = good, .keys = {{stranger.Key(), signer.Key()}}},
      {.name = "payload changed after signing, still valid JSON", .token = forged, .want = kErrBadSignature},
      // An unsigned payload is never decoded: garbage under a wrong signature is a bad signature.
      {.name = "unsigned garbage payload", .token = "!!!!." + sig, .want = kErrBadSignature},
      {.name = "signed payload that is not base64", .token = "!!!!." + signer.Sign("!!!!"), .want = kErrMalformed},
      {.name = "signed payload in the standard alphabet with padding",
       .token = "eyJzdWIiOiJ1In0=." + signer.Sign("eyJzdWIiOiJ1In0="),
       .want = kErrMalformed},
  });
}

TEST_F(Tokens, PayloadMustBeAnObjectOfTheClaimsTypes) {
  // These times give a lifetime of 200 s around kNow, so rows that are to be accepted also pass
  // the time checks.
  const std::string exp = std::to_string(kNow + 100), iat = std::to_string(kNow - 100);
  // Begins with a comma and closes the object: a row writes the opening brace, sub and iat and
  // appends this. The fraction row spells out all its members instead, since it needs another exp.
  const std::string tail = R"(,"aud":"vantry-pc-helper","kind":"access","exp":)" + exp + "}";
  auto tok = [&](const std::string& json) { return signedPayload(json); };

  run({
      {.name = "not JSON", .token = tok("{\"sub\":"), .want = kErrMalformed},
      {.name = "a list", .token = tok("[1,2]"), .want = kErrMalformed},
      {.name = "null", .token = tok("null"), .want = kErrMalformed},
      {.name = "trailing data", .token = tok(R"({"sub":"u"}{})"), .want = kErrMalformed},
      {.name = "iat as a string", .token = tok(R"({"sub":"u","iat":")" + iat + "\"" + tail), .want = kErrMalformed},
      {.name = "sub as a number", .token = tok(R"({"sub":7,"iat":)" + iat + tail), .want = kErrMalformed},
      {.name = "exp as a fraction",
       .token = tok(R"({"sub":"u","aud":"vantry-pc-helper","kind":"access","iat":)" + iat + R"(,"exp":1.5})"),
       .want = kErrMalformed},
      {.name = "unknown members ignored, names in any letter case",
       .token = tok(R"({"SUB":"u","Iat":)" + iat + R"(,"extra":{"x":[1]})" + tail)},
      {.name = "null member counts as absent", .token = tok(R"({"sub":"u","code":null,"iat":)" + iat + tail)},
  });
}

TEST_F(Tokens, AudienceKindSubjectAndTimes) {
  auto tok = [&](const Claims& c) { return signer.Mint(c); };
  Claims upper = access();
  upper.Aud = "Vantry-PC-Helper";
  Claims noSub = access();
  noSub.Sub.clear();
  // Wrong in two ways: the audience differs and exp is 900 s in the past. The expected answer
  // shows which check decides first.
  Claims expiredElsewhere = with(kNow - 1000, kNow - 900);
  expiredElsewhere.Aud = "other";
  // max - min is 2^64 - 1, which does not fit a signed 64-bit integer and would wrap to -1. A
  // lifetime of -1 would pass the 900 s limit, so the row using this pair guards against a plain
  // subtraction in Verify.
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // Left open so that rows can add times or just the brace. An absent time stays 0: exp alone
  // gives a lifetime of kNow + 300 s, far above 900, whereas with both absent the lifetime is 0
  // and the token fails only at expiry.
  const std::string head = R"({"aud":"vantry-pc-helper","kind":"access","sub":"u")";
  // Checks that fractions of a second are not rounded up. At kNow + 0.5 the latest iat allowed is
  // kNow + 60.5, so kNow + 61 is refused; at kNow + 1 the limit is exactly kNow + 61 and the token
  // passes.
  const auto half = std::chrono::milliseconds(500);
  // The smallest step either side of exp: the token holds at exp - 1 ns and has expired at exp
  // itself.
  const auto ns = std::chrono::nanoseconds(1);

  run({
      {.name = "link token where link is expected",
       .token = tok(NewClaims(kKindLink, "u", "", at(kNow))),
       .kind = kKindLink},
      {.name = "access token where link is expected",
       .token = tok(access()),
       .want = kErrNotForHelper,
       .kind = kKindLink},
      {.name = "audience differs in letter case", .token = tok(upper), .want = kErrNotForHelper},
      {.name = "no subject", .token = tok(noSub), .want = kErrNotForHelper},
      {.name = "audience is checked before expiry", .token = tok(expiredElsewhere), .want = kErrNotForHelper},
      {.name = "lifetime of exactly 900 s", .token = tok(with(kNow - 100, kNow + 800))},
      {.name = "lifetime of 901 s", .token = tok(with(kNow - 100, kNow + 801)), .want = kErrNotForHelper},
      {.name = "issued exactly 60 s ahead", .token = tok(with(kNow + 60, kNow + 360))},
      {.name = "issued 61 s ahead", .token = tok(with(kNow + 61, kNow + 361)), .want = kErrNotForHelper},
      {.name = "issued 61 s ahead of a clock half a second on",
       .token = tok(with(kNow + 61, kNow + 361)),
       .want = kErrNotForHelper,
       .now = at(kNow) + half},
      {.name = "issued 61 s ahead of a clock one second on",
       .token = tok(with(kNow + 61, kNow + 361)),
       .now = at(kNow + 1)},
      {.name = "now equals exp", .token = tok(with(kNow - 100, kNow)), .want = kErrExpired},
      {.name = "a nanosecond before exp", .token = tok(with(kNow - 100, kNow)), .now = at(kNow) - ns},
      {.name = "a nanosecond after exp",
       .token = tok(with(kNow - 100, kNow)),
       .want = kErrExpired,
       .now = at(kNow) + ns},
      {.name = "no iat, exp soon: lives since 1970",
       .token = signedPayload(head + R"(,"exp":)" + std::to_string(kNow + 300) + "}"),
       .want = kErrNotForHelper},
      {.name = "neither iat nor exp", .token = signedPayload(head + "}"), .want = kErrExpired},
      {.name = "lifetime too long to fit 64 bits", .token = tok(with(min, max)), .want = kErrNotForHelper},
      {.name = "exp before iat", .token = tok(with(kNow + 30, kNow + 10))},
  });
}

TEST_F(Tokens, RememberedSignaturesFollowTheTrustedKeys) {
  // More tokens than it remembers, each used twice, so old ones are replaced on the way.
  VerifiedSignatures verified;
  const std::vector<PublicKey> mine{signer.Key()}, other{stranger.Key()};
  std::vector<std::string> tokens;
  // The memory has 64 entries, so in the first pass tokens 64 to 99 overwrite slots 0 to 35. Each
  // token has its own Sub and so its own payload and digest; equal ones would share a single
  // entry.
  for (int i = 0; i < 100; ++i) {
    Claims c = access();
    c.Sub = "u_" + std::to_string(i);
    tokens.push_back(signer.Mint(c));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& t : tokens) {
      auto got = Verify(t, mine, kKindAccess, at(kNow), &verified);
      ASSERT_TRUE(got.has_value()) << got.error().text;
    }
  }
  // Once the settings stop trusting the signer's key, no remembered signature passes.
  for (const std::string& t : tokens) {
    // Tokens 36 to 99 are still remembered here, because failures store nothing and so push
    // nothing out. Their entries name the signer's key, which is not in other, so the full check
    // runs and refuses them.
    auto got = Verify(t, other, kKindAccess, at(kNow), &verified);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, kErrBadSignature);
  }
}

TEST_F(Tokens, ClaimsComeBackWhole) {
  Claims c = NewClaims(kKindLink, "u_9", "w_9", at(kNow));
  c.Code = "K7Q2MX";
  c.Name = "Ada <Lovelace> & Co";
  c.Email = "ada@example.com";
  c.WsName = "Analytical Engines";
  c.Lid = "l_abc";
  c.Lsec = "s3cr3t";
  const std::vector<PublicKey> keys{signer.Key()};
  auto got = Verify(signer.Mint(c), keys, kKindLink, at(kNow));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Compares all members through the defaulted operator== of Claims, so a member added to the
  // struct but not carried by the JSON is caught once this test sets it.
  EXPECT_EQ(*got, c);

  // Members that may be absent are left out when empty; the others always appear.
  Claims bare;
  EXPECT_EQ(base::EncodeJSON(ToJSON(bare)), R"({"sub":"","aud":"","kind":"","iat":0,"exp":0})");
  // The exp of 1767225900 is iat plus the 300 s that NewClaims gives.
  EXPECT_EQ(base::EncodeJSON(ToJSON(c)),
            R"({"sub":"u_9","aud":"vantry-pc-helper","kind":"link","code":"K7Q2MX","ws":"w_9",)"
            R"("iat":1767225600,"exp":1767225900,"name":"Ada \u003cLovelace\u003e \u0026 Co",)"
            R"("email":"ada@example.com","wsName":"Analytical Engines","lid":"l_abc",)"
            R"("lsec":"s3cr3t"})");
}

// RFC 8032, section 7.1, tests 1 and 2. The expected values are written out here, so the
// verifier is checked against the standard and not against our own signer.
const PublicKey kRfc1Key = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                            0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                            0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
constexpr std::string_view kRfc1Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfc1Sig =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc-bRr0lv18FlbviRlUUFDjnoQCw";
constexpr std::string_view kRfc2Key = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
constexpr std::string_view kRfc2Sig =  // over the one-byte message "r" (0x72)
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD-Ps3YiI-vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA";

TEST(Rfc8032, VerifierAcceptsTheStandardsSignatures) {
  // These tests do not use the fixture, so its SetUpTestSuite does not start libsodium for them.
  base::InitRandom();
  auto sig1 = *DecodeBase64(kRfc1Sig, Base64::UrlRaw);
  auto key1 = ParsePublicKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  ASSERT_TRUE(key1.has_value());
  ASSERT_EQ(*key1, kRfc1Key);
  const std::vector<PublicKey> keys1{*key1};
  EXPECT_TRUE(SignatureValid("", sig1, keys1));
  EXPECT_FALSE(SignatureValid("x", sig1, keys1));
  auto flipped = sig1;
  // One flipped bit in a 64-byte signature passes the length check, so the refusal comes from
  // Ed25519 itself; the 63-byte case below is refused for its length.
  flipped[10] ^= 1;
  EXPECT_FALSE(SignatureValid("", flipped, keys1));
  EXPECT_FALSE(SignatureValid("", std::span(sig1).first(63), keys1));

  // Test 2 through Verify itself: the payload part "r" is the signed message, and since one
  // base64 character is no byte it fails to decode. "Malformed" therefore shows that the
  // signature held; with another key the signature is refused first.
  const std::vector<PublicKey> keys2{*ParsePublicKey(kRfc2Key)};
  const std::string token2 = "r." + std::string(kRfc2Sig);
  EXPECT_EQ(Verify(token2, keys2, kKindAccess, at(kNow)).error().text, kErrMalformed);
  EXPECT_EQ(Verify(token2, keys1, kKindAccess, at(kNow)).error().text, kErrBadSignature);
}

TEST(Rfc8032, MinterSignsAsTheStandardDoes) {
  auto m = Minter::FromSeedHex(kRfc1Seed);
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(m->Key(), kRfc1Key);
  EXPECT_EQ(m->KeyText(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // Ed25519 signatures are deterministic, so the text can be compared exactly and not just
  // verified.
  EXPECT_EQ(m->Sign(""), kRfc1Sig);

  // The seed is 64 hex digits for 32 bytes. These try 62 digits, 66 digits, and 64 characters of
  // which two are not hex digits, so length and alphabet are tested apart.
  EXPECT_FALSE(Minter::FromSeedHex(kRfc1Seed.substr(2)).has_value());
  EXPECT_FALSE(Minter::FromSeedHex(std::string(kRfc1Seed) + "00").has_value());
  EXPECT_FALSE(Minter::FromSeedHex("zz" + std::string(kRfc1Seed.substr(2))).has_value());
}

}  // namespace
}  // namespace auth
