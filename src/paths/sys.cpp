#include "paths/sys.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace paths::faults {

namespace {

struct Plan {
  std::atomic<bool> armed = false;
  std::mutex mu;  // guards the fields below
  Fault fault;
  std::vector<std::string> calls;
};

Plan& plan() {
  static Plan p;
  return p;
}

}  // namespace

void Arm(const Fault& fault) {
  Plan& p = plan();
  std::lock_guard lock(p.mu);
  p.fault = fault;
  p.calls.clear();
  p.armed.store(true, std::memory_order_release);
}

std::vector<std::string> Disarm() {
  Plan& p = plan();
  std::lock_guard lock(p.mu);
  p.armed.store(false, std::memory_order_release);
  return std::exchange(p.calls, {});
}

bool sameFolder(int a, int b) {
  struct stat sa, sb;
  return a == b || (::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

// Whether this call (named what; for a rename, between the folders fromDir and toDir) is one
// to fail; errno is set when it is.
bool fails(const char* what, int fromDir = -1, int toDir = -1) {
  Plan& p = plan();
  if (!p.armed.load(std::memory_order_relaxed)) return false;
  std::unique_lock lock(p.mu);
  if (!p.armed.load(std::memory_order_relaxed)) return false;
  p.calls.emplace_back(what);
  if (static_cast<int>(p.calls.size()) == p.fault.nth && p.fault.reached) {
    auto reached = p.fault.reached;
    lock.unlock();
    reached();
    return false;
  }
  if (static_cast<int>(p.calls.size()) == p.fault.nth ||
      (p.fault.killed && p.fault.nth > 0 && static_cast<int>(p.calls.size()) > p.fault.nth)) {
    errno = p.fault.err;
    return true;
  }
  if (p.fault.otherVolume && fromDir >= 0 && !sameFolder(fromDir, toDir)) {
    errno = EXDEV;
    return true;
  }
  return false;
}

}  // namespace paths::faults

namespace paths::sys {

using faults::fails;

int openat(int dirfd, const char* name, int flags, mode_t mode) {
  return fails("openat") ? -1 : ::openat(dirfd, name, flags, mode);
}
int open(const char* path, int flags) { return fails("open") ? -1 : ::open(path, flags); }
int fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return fails("fstatat") ? -1 : ::fstatat(dirfd, name, st, flags);
}
int mkdirat(int dirfd, const char* name, mode_t mode) { return fails("mkdirat") ? -1 : ::mkdirat(dirfd, name, mode); }
int unlinkat(int dirfd, const char* name, int flags) { return fails("unlinkat") ? -1 : ::unlinkat(dirfd, name, flags); }
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return fails("renameat", fromDir, toDir) ? -1 : ::renameat(fromDir, from, toDir, to);
}
#ifdef __linux__
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return fails("renameat2", fromDir, toDir) ? -1 : ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
}
int renameExchange(int fromDir, const char* from, int toDir, const char* to) {
  return fails("renameat2", fromDir, toDir) ? -1 : ::renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE);
}
ssize_t copy_file_range(int src, int dst, std::size_t size) {
  return fails("copy_file_range") ? -1 : ::copy_file_range(src, nullptr, dst, nullptr, size, 0);
}
ssize_t splice(int pipeRead, int fd, std::size_t size) {
  return fails("splice") ? -1 : ::splice(pipeRead, nullptr, fd, nullptr, size, SPLICE_F_MOVE);
}
#else
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return fails("renameatx_np", fromDir, toDir) ? -1 : ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
}
int renameExchange(int fromDir, const char* from, int toDir, const char* to) {
  return fails("renameatx_np", fromDir, toDir) ? -1 : ::renameatx_np(fromDir, from, toDir, to, RENAME_SWAP);
}
#endif
int utimensat(int dirfd, const char* name, const struct timespec times[2], int flags) {
  return fails("utimensat") ? -1 : ::utimensat(dirfd, name, times, flags);
}
int symlinkat(const char* target, int dirfd, const char* name) {
  return fails("symlinkat") ? -1 : ::symlinkat(target, dirfd, name);
}
ssize_t readlinkat(int dirfd, const char* name, char* buf, std::size_t size) {
  return fails("readlinkat") ? -1 : ::readlinkat(dirfd, name, buf, size);
}
int faccessat(int dirfd, const char* name, int mode, int flags) {
  return fails("faccessat") ? -1 : ::faccessat(dirfd, name, mode, flags);
}
int fchmod(int fd, mode_t mode) { return fails("fchmod") ? -1 : ::fchmod(fd, mode); }
int fsync(int fd) { return fails("fsync") ? -1 : ::fsync(fd); }
ssize_t read(int fd, void* buf, std::size_t size) { return fails("read") ? -1 : ::read(fd, buf, size); }
ssize_t write(int fd, const void* buf, std::size_t size) { return fails("write") ? -1 : ::write(fd, buf, size); }

}  // namespace paths::sys
