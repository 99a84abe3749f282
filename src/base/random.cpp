#include "base/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace base {

void InitRandom() {
  if (sodium_init() < 0) {
    std::fputs("libsodium could not start; no safe random source\n", stderr);
    std::abort();
  }
}

std::string RandomHex(std::size_t n) {
  InitRandom();  // cheap once started; makes every caller safe
  std::vector<unsigned char> bytes(n);
  randombytes_buf(bytes.data(), n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::uint32_t RandomBelow(std::uint32_t upper) {
  InitRandom();
  return randombytes_uniform(upper);
}

}  // namespace base
