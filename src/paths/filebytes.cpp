#include "paths/filebytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sha256.h"
#include "paths/sys.h"

namespace paths {

namespace {
// Bytes read per step: large enough that the hash, not the reads, sets the pace, and small
// enough to stay in the processor's cache between the read and the hash.
constexpr std::size_t kHashPiece = 1 << 20;
}  // namespace

base::Result<Sha256Digest> Sha256(int fd, std::int64_t from, std::int64_t to) {
  base::Sha256 h;
#ifdef POSIX_FADV_SEQUENTIAL
  // The whole range is read once, in order: the system reads ahead further.
  (void)::posix_fadvise(fd, from, to - from, POSIX_FADV_SEQUENTIAL);
#endif
  std::vector<unsigned char> piece(kHashPiece);
  for (std::int64_t at = from; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, kHashPiece));
    const ssize_t n = ::pread(fd, piece.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("read for the hash");
    if (n == 0) return base::Fail("read for the hash: the file is shorter than it was");
    h.Update(piece.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return h.Final();
}

std::string HexDigest(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(d.size() * 2);
  for (unsigned char c : d) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

base::Status CutTo(int fd, std::int64_t size) {
  if (::ftruncate(fd, size) != 0) return base::FailErrno("cut the file");
  if (sys::fsync(fd) != 0) return base::FailErrno("flush the file");
  return {};
}

}  // namespace paths
