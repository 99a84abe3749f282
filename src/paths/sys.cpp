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

bool Fails(const char* what, int fromDir, int toDir) {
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

using faults::Fails;

int openat(int dirfd, const char* name, int flags, mode_t mode) {
  return Fails("openat") ? -1 : ::openat(dirfd, name, flags, mode);
}
int open(const char* path, int flags) { return Fails("open") ? -1 : ::open(path, flags); }
int fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return Fails("fstatat") ? -1 : ::fstatat(dirfd, name, st, flags);
}
int mkdirat(int dirfd, const char* name, mode_t mode) { return Fails("mkdirat") ? -1 : ::mkdirat(dirfd, name, mode); }
int unlinkat(int dirfd, const char* name, int flags) { return Fails("unlinkat") ? -1 : ::unlinkat(dirfd, name, flags); }
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return Fails("renameat", fromDir, toDir) ? -1 : ::renameat(fromDir, from, toDir, to);
}
int utimensat(int dirfd, const char* name, const struct timespec times[2], int flags) {
  return Fails("utimensat") ? -1 : ::utimensat(dirfd, name, times, flags);
}
int symlinkat(const char* target, int dirfd, const char* name) {
  return Fails("symlinkat") ? -1 : ::symlinkat(target, dirfd, name);
}
ssize_t readlinkat(int dirfd, const char* name, char* buf, std::size_t size) {
  return Fails("readlinkat") ? -1 : ::readlinkat(dirfd, name, buf, size);
}
int faccessat(int dirfd, const char* name, int mode, int flags) {
  return Fails("faccessat") ? -1 : ::faccessat(dirfd, name, mode, flags);
}
int fchmod(int fd, mode_t mode) { return Fails("fchmod") ? -1 : ::fchmod(fd, mode); }
int fsync(int fd) { return Fails("fsync") ? -1 : ::fsync(fd); }
ssize_t read(int fd, void* buf, std::size_t size) { return Fails("read") ? -1 : ::read(fd, buf, size); }
ssize_t write(int fd, const void* buf, std::size_t size) { return Fails("write") ? -1 : ::write(fd, buf, size); }

}  // namespace paths::sys
