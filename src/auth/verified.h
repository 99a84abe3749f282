// The last signatures that verified, so a client that sends the same token with every request
// (the web app sends one token for up to fifteen minutes) pays for one Ed25519 check per token
// instead of one per request, or two where the engine and the route both read the token.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>

#include "auth/key.h"

namespace auth {

// Only the outcome of the signature check is remembered: a pure function of the signed text,
// the signature and the key. A remembered signature counts only while the key that verified it
// is still among the keys given, so a key the settings no longer trust stops it at once.
// Entries are known by a BLAKE2b digest of text and signature and compared in constant time;
// failures are never remembered. Safe to use from any number of threads at once.
class VerifiedSignatures {
 public:
  // Whether signature (64 bytes) is a valid Ed25519 signature of message by one of keys, as
  // SignatureValid answers, checked only when it is not remembered.
  bool Valid(std::string_view message, std::span<const unsigned char> signature, std::span<const PublicKey> keys);

 private:
  static constexpr std::size_t kEntries = 64;
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest digest{};
    PublicKey key{};
    bool used = false;
  };
  bool known(const Digest& digest, std::span<const PublicKey> keys);
  void remember(const Digest& digest, const PublicKey& key);

  std::mutex mu_;
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;  // the entry the next new signature replaces
};

}  // namespace auth
