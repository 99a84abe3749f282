#include "thumbs/cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "paths/atomic.h"
#include "paths/fd.h"
#include "paths/keepout.h"
#include "paths/pinned.h"
#include "paths/sys.h"
#include "thumbs/md5.h"
#include "thumbs/png.h"
#include "thumbs/protocol.h"

namespace thumbs {

namespace {

// The freedesktop rules: thumbnails readable by their owner only, in folders likewise.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kURIKey = "Thumb::URI";
constexpr std::string_view kMTimeKey = "Thumb::MTime";
constexpr std::string_view kSizeKey = "Thumb::Size";
// A cached file larger than any picture a decoder may send is not one of ours to serve.
constexpr std::size_t kMaxCachedBytes = kMaxPictureBytes + 64 * 1024;

bool keptInURI(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$&'()*+,-./:=@_~").find(char(c)) != std::string_view::npos;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole of a file up to cap bytes; nullopt when it is larger or cannot be read.
std::optional<std::string> readSmall(int fd, std::int64_t size) {
  if (size <= 0 || std::size_t(size) > kMaxCachedBytes) return std::nullopt;
  std::string out(std::size_t(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t k = paths::sys::read(fd, out.data() + got, out.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return std::nullopt;
    got += std::size_t(k);
  }
  return out;
}

}  // namespace

std::string_view Cache::SizeFolder(std::uint32_t size) {
  if (size <= 128) return "normal";
  if (size <= 256) return "large";
  return "x-large";
}

std::string Cache::FileURI(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    if (keptInURI(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string Cache::FileName(std::string_view uri) { return MD5Hex(uri) + ".png"; }

std::optional<std::string> Cache::Fresh(std::uint32_t size, const Stamp& stamp) const {
  // Asked for every thumbnail a page shows, so it costs one open, stat, read and close: the
  // folder is the helper's own, named by the settings, and the file's name is made here. The
  // last step follows no link, and a FIFO or device put there opens without waiting and is
  // refused by its kind.
  const std::string path = folder_ + "/" + std::string(SizeFolder(size)) + "/" + FileName(stamp.uri);
  const int raw = paths::sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  const paths::Fd fd(raw);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = readSmall(fd.Get(), st.st_size);
  if (!bytes) return std::nullopt;
  auto text = TextOf(*bytes);
  if (!text) return std::nullopt;
  auto uri = text->find(std::string(kURIKey));
  auto mtime = text->find(std::string(kMTimeKey));
  if (uri == text->end() || uri->second != stamp.uri) return std::nullopt;
  if (mtime == text->end() || parseInt(mtime->second) != stamp.mtime) return std::nullopt;
  // Thumb::Size is optional in the cache's rules; where another program wrote it, it must agree.
  if (auto sz = text->find(std::string(kSizeKey)); sz != text->end() && parseInt(sz->second) != stamp.size) {
    return std::nullopt;
  }
  return bytes;
}

base::Result<std::string> Cache::Put(std::uint32_t size, const Stamp& stamp, std::string_view png) const {
  auto stored = WithText(png, {{std::string(kURIKey), stamp.uri},
                               {std::string(kMTimeKey), std::to_string(stamp.mtime)},
                               {std::string(kSizeKey), std::to_string(stamp.size)}});
  if (!stored) return base::Fail("thumbnail is not a PNG");
  auto root = paths::Root::Open(folder_);
  if (!root && root.error().code == ENOENT) {
    if (paths::sys::mkdirat(AT_FDCWD, folder_.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return base::FailErrno("make " + folder_);
    }
    root = paths::Root::Open(folder_);
  }
  BASE_TRY(root);
  // Whoever made the folder (this write, or the desktop after the cache was cleared), it is the
  // helper's own from now on: no file route may reach what is written into it.
  if (ownState_) ownState_->Renew(folder_);
  BASE_ASSIGN_OR_RETURN(auto dir, paths::MakeDirs(*root, SizeFolder(size), kFolderMode));
  paths::AtomicOptions options;
  options.mode = kFileMode;
  BASE_TRY(paths::WriteAtomic(dir, FileName(stamp.uri), *stored, options));
  return std::move(*stored);
}

}  // namespace thumbs
