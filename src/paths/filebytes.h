// What is done with the bytes of a file already open and confirmed: its SHA-256 over a range
// (a content hash, a checksum of the piece an upload just received) and a cut back to a
// length (a piece whose checksum did not match).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/sha256.h"

namespace paths {

using Sha256Digest = base::Sha256Digest;

// SHA-256 (base::Sha256) of the bytes [from, to) of fd, read with pread in large pieces, so the
// file's position is untouched. A file shorter than to is an error.
base::Result<Sha256Digest> Sha256(int fd, std::int64_t from, std::int64_t to);
// The digest as 64 lowercase hexadecimal digits.
std::string HexDigest(const Sha256Digest& d);
// Cuts fd to size and flushes it.
base::Status CutTo(int fd, std::int64_t size);

}  // namespace paths
