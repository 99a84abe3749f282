// The one source of identifiers, secrets and link-code characters: libsodium's CSPRNG.
// InitRandom must run before anything else; if libsodium cannot start the program stops,
// so no identifier is ever made from anything weaker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

void InitRandom();
// 2*n lowercase hexadecimal digits made from n random bytes, high half first.
std::string RandomHex(std::size_t n);
// A uniformly distributed number in [0, upper).
std::uint32_t RandomBelow(std::uint32_t upper);

}  // namespace base
