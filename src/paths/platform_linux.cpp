// Linux: O_PATH descriptors locate without opening, /proc/self/fd names what a descriptor
// refers to, and copy_file_range copies inside the kernel (sharing blocks where the volume can).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "paths/platform.h"
#include "paths/sys.h"

namespace paths::platform {

namespace {

// Bytes asked of copy_file_range per call; it may move fewer.
constexpr std::size_t kRangeChunk = std::size_t{64} << 20;

}  // namespace

base::Result<Fd> openLocate(int dirfd, const char* path, int extraFlags) {
  int fd = sys::openat(dirfd, path, O_PATH | O_CLOEXEC | extraFlags);
  if (fd < 0) return base::FailErrno(std::string("open ") + path);
  return Fd(fd);
}

base::Result<std::string> fdPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, 4097> buf;
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::FailErrno("read the path of an open item");
  if (static_cast<std::size_t>(n) >= buf.size()) return base::Fail("the path of an open item is too long");
  std::string out(buf.data(), static_cast<std::size_t>(n));
  if (out.empty() || out.front() != '/') return base::Fail("an open item has no path on this system");
  return out;
}

base::Result<Fd> reopenForReading(const Fd& located) {
  std::string link = "/proc/self/fd/" + std::to_string(located.Get());
  // Non-blocking so that a pipe without a writer cannot hold the open; blocking again after.
  int fd = sys::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::FailErrno("open for reading");
  Fd out(fd);
  BASE_TRY(setBlocking(out));
  return out;
}

base::Status copyBytes(int src, int dst, std::vector<char>& buffer) {
  for (;;) {
    ssize_t n = sys::copy_file_range(src, dst, kRangeChunk);
    if (n > 0) continue;
    if (n == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    // Volumes, kernels and file kinds that cannot copy by themselves; both offsets stand
    // where the kernel left them, so reading takes over from there.
    if (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM || err == ETXTBSY) {
      return copyByReading(src, dst, buffer);
    }
    return base::FailSys(err, "copy");
  }
}

base::Status fromPipe(int pipeRead, int dst, std::size_t count, std::vector<char>& buffer) {
  while (count > 0) {
    ssize_t n = sys::splice(pipeRead, dst, count);
    if (n > 0) {
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return base::Fail("write: the pipe ended early");
    if (errno == EINTR) continue;
    // A file the volume cannot splice into; the bytes still wait in the pipe.
    if (errno == EINVAL) return pipeByReading(pipeRead, dst, count, buffer);
    return base::FailErrno("write");
  }
  return {};
}

struct timespec modifiedSpec(const struct stat& st) { return st.st_mtim; }
struct timespec changedSpec(const struct stat& st) { return st.st_ctim; }

namespace {
// Entries read by one getdents64 call: the size glibc's readdir reads with.
constexpr std::size_t kEntriesBuffer = 32 * 1024;
}  // namespace

FolderEntries::FolderEntries(int fd) : fd_(fd) {}

FolderEntries::~FolderEntries() = default;

const char* FolderEntries::Next(unsigned char& type) {
  if (at_ == end_) {
    if (failed_) return nullptr;
    if (buffer_.empty()) buffer_.resize(kEntriesBuffer);
    long got;
    do {
      got = ::syscall(SYS_getdents64, fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      failed_ = got < 0;
      at_ = end_ = 0;
      return nullptr;
    }
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
  // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
  const char* entry = buffer_.data() + at_;
  unsigned short length;
  std::memcpy(&length, entry + 16, sizeof length);
  type = static_cast<unsigned char>(entry[18]);
  at_ += length;
  return entry + 19;
}

void startWriteback(int fd, off_t offset, off_t count) {
  (void)::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace paths::platform
