// The backend's Ed25519 public keys as the settings keep them: base64 text of 32 bytes.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace auth {

// An Ed25519 public key (RFC 8032).
using PublicKey = std::array<unsigned char, 32>;

inline constexpr std::string_view kErrNotPublicKey = "not an Ed25519 public key";

// Decodes one key text: white space at both ends is removed, then the standard alphabet with
// and without "=" padding and the URL-safe alphabet with and without padding are tried in
// that order, each skipping line ends inside the text; the first that gives exactly 32 bytes
// wins. Otherwise the error kErrNotPublicKey. Thread-safe, no side effects.
base::Result<PublicKey> ParsePublicKey(std::string_view text);

}  // namespace auth
