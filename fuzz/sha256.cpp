// SHA-256 given in pieces: whatever the bytes and wherever the pieces end, base::Sha256 (the
// processor's SHA extensions where it has them) gives libsodium's digest of the whole.
#include <sodium.h>

#include <algorithm>
#include <cstdint>

#include "base/sha256.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte seeds where the pieces end; the rest is the input.
  unsigned seed = data[0];
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  base::Sha256 h;
  for (size_t at = 0; at < n;) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(n - at, (seed >> 16) % 150);
    h.Update(in + at, piece);
    at += piece;
  }
  base::Sha256Digest want;
  crypto_hash_sha256(want.data(), in, n);
  fuzz::Check(h.Final() == want, "the digest is libsodium's");
  return 0;
}
