// The few file-system calls that differ between macOS and Linux, one file per platform
// (platform_linux.cpp, platform_darwin.cpp). Everything else in paths is plain POSIX.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "paths/fd.h"

namespace paths::platform {

// Opens what path (relative to dirfd) names, following links, only to locate it: no read
// access to it is needed and opening it has no side effect (no blocking on a pipe).
// extraFlags may add O_DIRECTORY or O_NOFOLLOW.
base::Result<Fd> openLocate(int dirfd, const char* path, int extraFlags);

// The real absolute path of what fd refers to, read from the descriptor itself.
base::Result<std::string> fdPath(int fd);

// A descriptor open for reading on exactly the item a locating descriptor refers to, in
// blocking mode. The item is not looked up by name again.
base::Result<Fd> reopenForReading(const Fd& located);

// Copies what remains of src (from its offset) to dst (at its offset), inside the kernel where
// the volume allows (copy_file_range on Linux, fcopyfile on macOS), else through buffer, which
// copyByReading sizes on first use; memory never grows with the file's size.
base::Status copyBytes(int src, int dst, std::vector<char>& buffer);

// Writes the count bytes that wait in the pipe pipeRead to dst at its offset: inside the kernel
// where the volume allows (splice on Linux), else through buffer, which pipeByReading sizes on
// first use. Fails when the pipe holds fewer.
base::Status fromPipe(int pipeRead, int dst, std::size_t count, std::vector<char>& buffer);

// Asks the system to start writing the count bytes of fd from offset to the disk, without
// waiting for them, so that a flush that follows finds little left to write (on Linux
// sync_file_range with SYNC_FILE_RANGE_WRITE; on macOS nothing, where the flush does it all).
// Only a hint: a failure here is the flush's to report.
void startWriteback(int fd, off_t offset, off_t count);

// The modification time recorded in st, as the platform names its field.
struct timespec modifiedSpec(const struct stat& st);
// The time st's item last changed status (ctime), which nothing can set back.
struct timespec changedSpec(const struct stat& st);

// The entries of one folder, read from the descriptor the caller holds, from its offset on
// ("." and ".." included): on Linux with getdents64 on that very descriptor, so a listing costs
// no second descriptor; on macOS through a directory stream on a duplicate.
class FolderEntries {
 public:
  explicit FolderEntries(int fd);
  ~FolderEntries();
  FolderEntries(const FolderEntries&) = delete;
  FolderEntries& operator=(const FolderEntries&) = delete;
  // The next entry's name, and its type as the listing gives it (DT_UNKNOWN where the file
  // system does not say); nullptr at the end, or when reading failed (then Failed()).
  const char* Next(unsigned char& type);
  bool Failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
#if defined(__APPLE__)
  void* stream_ = nullptr;  // the DIR
#else
  std::vector<char> buffer_;  // the entries read last
  std::size_t at_ = 0, end_ = 0;
#endif
};

// The cores this process may run on (its CPU affinity on Linux), at least 1.
unsigned usableCores();

// Shared by both platforms (platform.cpp):
// The modification time recorded in st, held inside the years base::Time can hold.
base::Time modifiedTime(const struct stat& st);
// Writes all size bytes of data to dst at its offset.
base::Status writeAll(int dst, const char* data, std::size_t size);
// copyBytes through buffer with read and write.
base::Status copyByReading(int src, int dst, std::vector<char>& buffer);
// fromPipe through buffer with read and write.
base::Status pipeByReading(int pipeRead, int dst, std::size_t count, std::vector<char>& buffer);
// Clears O_NONBLOCK on fd.
base::Status setBlocking(const Fd& fd);

}  // namespace paths::platform
