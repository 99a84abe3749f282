// SHA-256 over bytes given in any number of pieces: the one hash of content hashes and of the
// checksums resumable uploads carry. Where the processor has the x86 SHA extensions (asked of
// CPUID once, at the first use) the blocks go through them, about four times libsodium's pace;
// everywhere else, and on any other processor, libsodium's SHA-256 does the work.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace base {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t size);
  // The digest of everything given; the hash takes nothing more after it.
  Sha256Digest Final();
  // Whether this processor's SHA extensions do the work.
  static bool Accelerated();

 private:
  bool fast_;
  // The extensions' state: the eight words, the bytes given and a block not yet full.
  std::uint32_t words_[8];
  std::uint64_t total_ = 0;
  unsigned char block_[64];
  std::size_t held_ = 0;
  crypto_hash_sha256_state sodium_;
};

}  // namespace base
