#include "paths/fdops.h"

#include <fcntl.h>
#include <unistd.h>

#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/sys.h"

namespace paths {

Info infoOf(const struct stat& st) {
  Info i;
  if (S_ISREG(st.st_mode)) {
    i.kind = Kind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    i.kind = Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    i.kind = Kind::Link;
  }
  i.mode = st.st_mode;
  i.size = st.st_size;
  i.modified = platform::modifiedTime(st);
  i.device = static_cast<std::uint64_t>(st.st_dev);
  i.inode = static_cast<std::uint64_t>(st.st_ino);
  return i;
}

base::Status checkName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(ErrOutside);
  }
  return {};
}

base::Result<Info> lstatAt(int dirfd, const std::string& name) {
  struct stat st;
  if (sys::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::FailErrno("examine " + name);
  return infoOf(st);
}

base::Result<Fd> createAt(int dirfd, const std::string& name, mode_t mode, bool exclusive) {
  // Non-blocking so that an existing pipe of that name cannot hold the open.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (exclusive ? O_EXCL : O_TRUNC);
  Fd out(sys::openat(dirfd, name.c_str(), flags, mode));
  if (!out.Valid()) return base::FailErrno("create " + name);
  struct stat st;
  if (::fstat(out.Get(), &st) != 0) return base::FailErrno("create " + name);
  if (!S_ISREG(st.st_mode)) return base::Fail("create " + name + ": not a regular file");
  BASE_TRY(platform::setBlocking(out));
  return out;
}

base::Status setTimesAt(int dirfd, const std::string& name, base::Time accessed, base::Time modified) {
  auto spec = [](base::Time t) {
    auto ns = t.time_since_epoch().count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1'000'000'000;
      --ts.tv_sec;
    }
    return ts;
  };
  struct timespec times[2] = {spec(accessed), spec(modified)};
  if (sys::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return base::FailErrno("set times of " + name);
  return {};
}

}  // namespace paths
