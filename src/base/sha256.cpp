#include "base/sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VANTRY_SHA_NI 1
#endif

namespace base {

namespace {

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef VANTRY_SHA_NI

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool hasShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!ssse3 || !sse41 || __get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 29)) != 0;
}

// Four rounds with the message words w; then the schedule's two steps, which depend on the
// message words alone.
#define VANTRY_SHA_ROUNDS(g, w)                                                               \
  msg = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * (g)]))); \
  s1 = _mm_sha256rnds2_epu32(s1, s0, msg);                                                    \
  s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E))
#define VANTRY_SHA_NEXT(next, cur, prev) \
  next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)), cur)
#define VANTRY_SHA_START(prev, cur) prev = _mm_sha256msg1_epu32(prev, cur)

// The blocks through the SHA extensions; compiled for them alone, run only where CPUID has them.
__attribute__((target("sha,sse4.1,ssse3"))) void compressBlocks(std::uint32_t words[8], const unsigned char* data,
                                                                std::size_t blocks) {
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[0]));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[4]));
  t = _mm_shuffle_epi32(t, 0xB1);            // CDAB
  s1 = _mm_shuffle_epi32(s1, 0x1B);          // EFGH
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);    // ABEF
  s1 = _mm_blend_epi16(s1, t, 0xF0);         // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = s0, cdgh = s1;
    __m128i msg;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), order);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), order);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), order);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), order);
    VANTRY_SHA_ROUNDS(0, m0);
    VANTRY_SHA_ROUNDS(1, m1);
    VANTRY_SHA_START(m0, m1);
    VANTRY_SHA_ROUNDS(2, m2);
    VANTRY_SHA_START(m1, m2);
    for (int g = 3; g < 11; g += 4) {
      VANTRY_SHA_ROUNDS(g, m3);
      VANTRY_SHA_NEXT(m0, m3, m2);
      VANTRY_SHA_START(m2, m3);
      VANTRY_SHA_ROUNDS(g + 1, m0);
      VANTRY_SHA_NEXT(m1, m0, m3);
      VANTRY_SHA_START(m3, m0);
      VANTRY_SHA_ROUNDS(g + 2, m1);
      VANTRY_SHA_NEXT(m2, m1, m0);
      VANTRY_SHA_START(m0, m1);
      VANTRY_SHA_ROUNDS(g + 3, m2);
      VANTRY_SHA_NEXT(m3, m2, m1);
      VANTRY_SHA_START(m1, m2);
    }
    VANTRY_SHA_ROUNDS(11, m3);
    VANTRY_SHA_NEXT(m0, m3, m2);
    VANTRY_SHA_START(m2, m3);
    VANTRY_SHA_ROUNDS(12, m0);
    VANTRY_SHA_NEXT(m1, m0, m3);
    VANTRY_SHA_START(m3, m0);
    VANTRY_SHA_ROUNDS(13, m1);
    VANTRY_SHA_NEXT(m2, m1, m0);
    VANTRY_SHA_ROUNDS(14, m2);
    VANTRY_SHA_NEXT(m3, m2, m1);
    VANTRY_SHA_ROUNDS(15, m3);
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);           // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);          // DCHG
  s0 = _mm_blend_epi16(t, s1, 0xF0);         // DCBA
  s1 = _mm_alignr_epi8(s1, t, 8);            // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[0]), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[4]), s1);
}

#undef VANTRY_SHA_ROUNDS
#undef VANTRY_SHA_NEXT
#undef VANTRY_SHA_START

#else

bool hasShaExtensions() { return false; }
void compressBlocks(std::uint32_t*, const unsigned char*, std::size_t) {}

#endif

}  // namespace

bool Sha256::Accelerated() {
  static const bool has = hasShaExtensions();
  return has;
}

Sha256::Sha256() : fast_(Accelerated()) {
  if (fast_) std::memcpy(words_, kInitial, sizeof words_);
  else crypto_hash_sha256_init(&sodium_);
}

void Sha256::Update(const void* data, std::size_t size) {
  auto in = static_cast<const unsigned char*>(data);
  if (!fast_) {
    crypto_hash_sha256_update(&sodium_, in, size);
    return;
  }
  total_ += size;
  if (held_ > 0) {
    const std::size_t take = std::min(size, sizeof block_ - held_);
    std::memcpy(block_ + held_, in, take);
    held_ += take;
    in += take;
    size -= take;
    if (held_ < sizeof block_) return;
    compressBlocks(words_, block_, 1);
    held_ = 0;
  }
  if (size >= sizeof block_) {
    compressBlocks(words_, in, size / sizeof block_);
    in += size - size % sizeof block_;
    size %= sizeof block_;
  }
  if (size > 0) std::memcpy(block_, in, size);
  held_ = size;
}

Sha256Digest Sha256::Final() {
  Sha256Digest out;
  if (!fast_) {
    crypto_hash_sha256_final(&sodium_, out.data());
    return out;
  }
  // The padding: one bit, zeros, and the length in bits, big-endian, ending a block.
  const std::uint64_t bits = total_ * 8;
  unsigned char pad[72] = {0x80};
  const std::size_t zeros = (held_ < 56 ? 56 : 120) - held_;
  for (int i = 0; i < 8; ++i) pad[zeros + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  Update(pad, zeros + 8);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(words_[i] >> (24 - 8 * j));
  }
  return out;
}

}  // namespace base
