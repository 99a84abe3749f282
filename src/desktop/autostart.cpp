#include "desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace autostart {

namespace {

base::Status makeFolders(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::FailSys(ENOTDIR, "mkdir " + dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto up = makeFolders(dir.substr(0, slash)); !up) return up;
  }
  if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return base::FailErrno("mkdir " + dir);
  return {};
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

base::Result<bool> fileExists(const base::Result<std::string>& path) {
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::FailErrno("stat " + *path);
}

base::Status writeFile(const std::string& path, std::string_view text) {
  const std::string dir = folderOf(path);
  if (auto made = makeFolders(dir); !made) return made;
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::FailErrno("create " + path);
  base::Status st;
  for (std::string_view rest = text; st && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = base::FailErrno("write " + tmp);
    else rest.remove_prefix(size_t(n));
  }
  if (st && ::fchmod(fd, kFileMode) != 0) st = base::FailErrno("chmod " + tmp);
  if (st && ::fsync(fd) != 0) st = base::FailErrno("sync " + tmp);
  if (::close(fd) != 0 && st) st = base::FailErrno("close " + tmp);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::FailErrno("rename " + tmp + " " + path);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Status removeFile(const base::Result<std::string>& path) {
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::FailErrno("remove " + *path);
  return {};
}

}  // namespace autostart
