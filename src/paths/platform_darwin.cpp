// macOS: F_GETPATH names what a descriptor refers to, and fcopyfile copies inside the kernel. There is no O_PATH: a
// folder is located for search only (O_SEARCH), so one the user may pass through but not list still serves the *at()
// calls; anything else is opened for reading without blocking (pinned.cpp reads an item's
// information from its confirmed parent instead, so only reading a file's bytes needs read
// permission).
#include <copyfile.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/param.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include "paths/platform.h"

namespace paths::platform {

base::Result<Fd> openLocate(int dirfd, const char* path, int extraFlags) {
#ifdef O_SEARCH
  if (extraFlags & O_DIRECTORY) {
    int fd = ::openat(dirfd, path, O_SEARCH | O_CLOEXEC | extraFlags);
    if (fd < 0) return base::FailErrno(std::string("open ") + path);
    return Fd(fd);
  }
#endif
  int fd = ::openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags);
  if (fd < 0) return base::FailErrno(std::string("open ") + path);
  return Fd(fd);
}

base::Result<std::string> fdPath(int fd) {
  std::array<char, MAXPATHLEN> buf{};
  if (::fcntl(fd, F_GETPATH, buf.data()) != 0) return base::FailErrno("read the path of an open item");
  std::string out(buf.data());
  if (out.empty() || out.front() != '/') return base::Fail("an open item has no path on this system");
  return out;
}

base::Result<Fd> reopenForReading(const Fd& located) {
  int fd = ::fcntl(located.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::FailErrno("open for reading");
  Fd out(fd);
  BASE_TRY(setBlocking(out));
  return out;
}

base::Status copyBytes(int src, int dst, std::vector<char>& buffer) {
  if (::fcopyfile(src, dst, nullptr, COPYFILE_DATA) == 0) return {};
  return copyByReading(src, dst, buffer);
}

base::Status fromPipe(int pipeRead, int dst, std::size_t count, std::vector<char>& buffer) {
  return pipeByReading(pipeRead, dst, count, buffer);
}

struct timespec modifiedSpec(const struct stat& st) { return st.st_mtimespec; }
struct timespec changedSpec(const struct stat& st) { return st.st_ctimespec; }

FolderEntries::FolderEntries(int fd) : fd_(fd) {}

FolderEntries::~FolderEntries() {
  if (stream_) ::closedir(static_cast<DIR*>(stream_));
}

const char* FolderEntries::Next(unsigned char& type) {
  if (failed_) return nullptr;
  if (!stream_) {
    // The stream owns and closes a duplicate; the caller's descriptor stays open.
    int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0 || !(stream_ = ::fdopendir(own))) {
      if (own >= 0) ::close(own);
      failed_ = true;
      return nullptr;
    }
  }
  errno = 0;
  struct dirent* e = ::readdir(static_cast<DIR*>(stream_));
  if (!e) {
    failed_ = errno != 0;
    return nullptr;
  }
  type = e->d_type;
  return e->d_name;
}

void startWriteback(int, off_t, off_t) {}

unsigned usableCores() { return std::max(1U, std::thread::hardware_concurrency()); }

}  // namespace paths::platform
