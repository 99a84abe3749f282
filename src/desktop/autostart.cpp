#include "desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "paths/atomic.h"

namespace autostart {

namespace {

base::Status makeFolders(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::FailSys(ENOTDIR, "mkdir " + dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    BASE_TRY(makeFolders(dir.substr(0, slash)));
  }
  if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return base::FailErrno("mkdir " + dir);
  return {};
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

base::Result<bool> FileExists(const base::Result<std::string>& path) {
  BASE_TRY(path);
  struct stat st{};
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::FailErrno("stat " + *path);
}

base::Status WriteFile(const std::string& path, std::string_view text) {
  const std::string dir = folderOf(path);
  BASE_TRY(makeFolders(dir));
  auto root = paths::Root::Open(dir);
  BASE_TRY(root);
  auto folder = paths::OpenDir(*root, "");
  BASE_TRY(folder);
  paths::AtomicOptions options;
  options.mode = kFileMode;
  BASE_TRY(paths::WriteAtomic(*folder, path.substr(dir.size() + 1), text, options));
  return {};
}

base::Status RemoveFile(const base::Result<std::string>& path) {
  BASE_TRY(path);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::FailErrno("remove " + *path);
  return {};
}

}  // namespace autostart
