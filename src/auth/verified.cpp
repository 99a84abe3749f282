/*
 * Looks up a digest of message and signature first, and runs the Ed25519 check only when no entry
 * answers; a success is then stored for the next call. The mutex is held for the lookup and for
 * the store but not for the check between them, so slow checks do not block other threads, and two
 * threads may verify the same pair at once.
 */
#include "auth/verified.h"

#include <sodium.h>

#include "auth/token.h"
#include "base/random.h"

namespace auth {

namespace {

bool sameBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool VerifiedSignatures::Valid(std::string_view message, std::span<const unsigned char> signature,
                               std::span<const PublicKey> keys) {
  if (signature.size() != crypto_sign_BYTES) return false;
  base::InitRandom();  // libsodium must have started; cheap once it has
  // The signature's length is fixed, so message followed by signature names one pair.
  Digest digest;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_generichash_update(&state, signature.data(), signature.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (known(digest, keys)) return true;
  const PublicKey* key = SignedBy(message, signature, keys);
  if (key) remember(digest, *key);
  return key != nullptr;
}

bool VerifiedSignatures::known(const Digest& digest, std::span<const PublicKey> keys) {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (!e.used || !sameBytes(e.digest, digest)) continue;
    for (const PublicKey& key : keys) {
      if (sameBytes(key, e.key)) return true;
    }
    return false;  // the key that verified it is no longer trusted
  }
  return false;
}

void VerifiedSignatures::remember(const Digest& digest, const PublicKey& key) {
  std::lock_guard lock(mu_);
  // The digest may already be here, stored by another thread since known ran or under a key no
  // longer given. Updating it in place keeps one entry per digest, which known needs because it
  // stops at the first match.
  for (Entry& e : entries_) {
    if (e.used && sameBytes(e.digest, digest)) {
      e.key = key;
      return;
    }
  }
  entries_[next_] = Entry{digest, key, true};
  // Runs 0 to 63 and round again, so the oldest entry goes first.
  next_ = (next_ + 1) % kEntries;
}

}  // namespace auth
