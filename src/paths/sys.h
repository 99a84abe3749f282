// The file-system calls the file service makes, each a thin wrapper over the system call of the
// same name, and the failure seam behind them.
//
// Every call that reaches the disk on behalf of a shared folder goes through here, so a test can
// make the Nth of them fail with a chosen errno (ENOSPC, EACCES, EIO, EXDEV, EROFS) and see
// that the operation above it loses nothing: a full disk, an unreadable file or a second volume
// met at any step. Unarmed (always, outside tests) each wrapper costs one relaxed atomic load.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace paths::sys {

int openat(int dirfd, const char* name, int flags, mode_t mode = 0);
int open(const char* path, int flags);
int fstatat(int dirfd, const char* name, struct stat* st, int flags);
int mkdirat(int dirfd, const char* name, mode_t mode);
int unlinkat(int dirfd, const char* name, int flags);
int renameat(int fromDir, const char* from, int toDir, const char* to);
// renameat that fails with EEXIST when the new name is taken, in one step (renameat2 with
// RENAME_NOREPLACE on Linux, renameatx_np with RENAME_EXCL on macOS). errno EINVAL or ENOSYS
// means the volume cannot do it in one step.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);
// Trades the two names in one step: each then names what the other did (RENAME_EXCHANGE on
// Linux, RENAME_SWAP on macOS). Both must exist. errno EINVAL or ENOSYS means the volume
// cannot trade names.
int renameExchange(int fromDir, const char* from, int toDir, const char* to);
int utimensat(int dirfd, const char* name, const struct timespec times[2], int flags);
int symlinkat(const char* target, int dirfd, const char* name);
ssize_t readlinkat(int dirfd, const char* name, char* buf, std::size_t size);
int faccessat(int dirfd, const char* name, int mode, int flags);
int fchmod(int fd, mode_t mode);
int fsync(int fd);
// Writes out everything the volume holding fd keeps in memory, and waits until it is on the
// disk (syncfs on Linux; fsync_volume_np with a full sync, waiting, on macOS).
int syncVolume(int fd);
ssize_t read(int fd, void* buf, std::size_t size);
ssize_t write(int fd, const void* buf, std::size_t size);
#ifdef __linux__
// copy_file_range from and to the files' own offsets.
ssize_t copy_file_range(int src, int dst, std::size_t size);
// splice of up to size bytes from the pipe pipeRead into fd at its own offset.
ssize_t splice(int pipeRead, int fd, std::size_t size);
#endif

}  // namespace paths::sys

// Test seam: the wrappers above count their calls while armed, and the Nth call fails with the
// chosen errno instead of running. Armed for one operation at a time (process-wide: the
// operation may run on any thread); a test arms it, runs one request and disarms it.
namespace paths::faults {

struct Fault {
  int nth = 0;  // the call that fails, counted from Arm, 1-based; 0 fails none and only counts
  int err = 0;  // its errno
  // Every rename between two different folders fails with EXDEV, as between two volumes, so
  // the copying paths run on one volume.
  bool otherVolume = false;
  // From the nth call on, every call fails with err: nothing after that step reaches the disk,
  // as when the process is killed there (what it does in memory afterwards leaves no trace).
  bool killed = false;
  // When set, the nth call runs it (on the calling thread, as the call begins) and then goes
  // ahead instead of failing: a test acts at an exact step of an operation.
  std::function<void()> reached{};
};

// From now on count the calls and fail as fault says.
void Arm(const Fault& fault);
// Stops counting and failing; gives the names of the calls made since Arm, in order (the
// failed one included, those after it too).
std::vector<std::string> Disarm();

// For the wrappers (sys.cpp, sys_linux.cpp, sys_darwin.cpp): whether this call (named what; for
// a rename, between the folders fromDir and toDir) is one to fail; errno is set when it is.
bool Fails(const char* what, int fromDir = -1, int toDir = -1);

}  // namespace paths::faults
