#include "paths/keepout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "paths/paths.h"
#include "paths/pinned.h"
#include "paths/platform.h"

namespace paths {

namespace {

// More folders above one another than any real file system holds: a climb that has not reached
// the top by then is given up.
constexpr int kMaxClimb = 4096;

using Identity = FolderId;

Identity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The folder that holds what fd refers to: ".." of a folder, else the folder its real path names
// (also when ".." cannot be opened for lack of search permission). known: that real path, when
// the caller has read it.
base::Result<Fd> parentOf(int fd, bool folder, std::string_view known) {
  if (folder) {
    if (auto up = platform::openLocate(fd, "..", O_DIRECTORY)) return up;
  }
  if (!known.empty()) return platform::openLocate(AT_FDCWD, DirName(known).c_str(), O_DIRECTORY);
  auto real = platform::fdPath(fd);
  BASE_TRY(real);
  return platform::openLocate(AT_FDCWD, DirName(*real).c_str(), O_DIRECTORY);
}

// Climbs from the folder open at start to the top of the file system, or to the folder end
// when given; true as soon as match holds for a folder on the way (start included). A climb
// that fails gives failed.
template <typename Match>
bool climb(Fd start, const Match& match, bool failed, const Identity* end = nullptr) {
  Fd cur = std::move(start);
  struct stat st;
  if (::fstat(cur.Get(), &st) != 0) return failed;
  for (int i = 0; i < kMaxClimb; ++i) {
    const Identity here = identityOf(st);
    if (match(here)) return true;
    if (end && here == *end) return false;
    auto up = platform::openLocate(cur.Get(), "..", O_DIRECTORY);
    if (!up) return failed;
    if (::fstat(up->Get(), &st) != 0) return failed;
    if (identityOf(st) == here) return false;  // the top: ".." is the folder itself
    cur = std::move(*up);
  }
  return failed;
}

}  // namespace

base::Status KeepOut::Add(std::string_view folder) {
  auto fd = platform::openLocate(AT_FDCWD, std::string(folder).c_str(), O_DIRECTORY);
  BASE_TRY(fd);
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return base::FailErrno("examine " + std::string(folder));
  ids_.push_back(identityOf(st));
  held_.push_back(std::move(*fd));
  return {};
}

bool KeepOut::Is(std::uint64_t device, std::uint64_t inode) const {
  for (const auto& id : ids_)
    if (id.first == device && id.second == inode) return true;
  return false;
}

bool KeepOut::Is(const Info& info) const { return Is(info.device, info.inode); }

bool KeepOut::Holds(int fd, const FolderId* clear, std::string_view real) const {
  if (ids_.empty()) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  const Identity self = identityOf(st);
  if (Is(self.first, self.second)) return true;
  if (clear && self == *clear) return false;
  auto parent = parentOf(fd, S_ISDIR(st.st_mode), real);
  if (!parent) return true;
  return climb(std::move(*parent), [this](const Identity& id) { return Is(id.first, id.second); }, true, clear);
}

bool KeepOut::Above(int folderFd) const {
  if (ids_.empty()) return false;
  struct stat st;
  if (::fstat(folderFd, &st) != 0) return true;
  const Identity folder = identityOf(st);
  for (const auto& h : held_) {
    auto own = platform::openLocate(h.Get(), ".", O_DIRECTORY);
    if (!own) continue;  // cannot happen while it is held open, short of a system failure
    if (climb(std::move(*own), [&](const Identity& id) { return id == folder; }, false)) return true;
  }
  return false;
}

}  // namespace paths
