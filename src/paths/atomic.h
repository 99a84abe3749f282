// A file replaced whole or not at all: the one way the settings file, the recycle-bin manifests
// and uploads reach their final name.
//
// The bytes go to a temporary file in the target's own folder (so the final rename never
// crosses a volume), which is flushed, renamed onto the target in one step and followed by a
// flush of the folder. A crash at any moment leaves either the whole old file or the whole new
// one. Any failure, and an AtomicFile dropped without Commit, removes the temporary file and
// leaves the target as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "paths/pinned.h"

namespace paths {

// What stands between the target's name and the unique part in a temporary file's name.
inline constexpr std::string_view kTempInfix = ".tmp-";

struct AtomicOptions {
  // Mode of the new file, set exactly (the umask does not reduce it).
  mode_t mode = 0600;
  // The temporary file's name: empty for a unique "<target>.tmp-<number>" created exclusively;
  // otherwise this name (for example "manifest.json.tmp"), whose stale copy is overwritten.
  std::string tempName;
  // With tempName empty, the unique name's leading part instead of "<target>.tmp-" (for
  // example ".vantry-upload-").
  std::string tempPrefix;
};

// A temporary file on its way to a target name in one folder. Move-only. The folder passed to
// Begin must outlive it. Not for use by several threads at once.
class AtomicFile {
 public:
  // Creates the temporary file in dir for the entry target (a single name).
  static base::Result<AtomicFile> Begin(const Dir& dir, std::string_view target, const AtomicOptions& options = {});

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFile();

  // Appends bytes; may be called any number of times (a body streamed in pieces). A failure
  // removes the temporary file; later calls fail too.
  base::Status Write(std::string_view bytes);
  // The temporary file's descriptor, for writers that fill it themselves (sendfile, splice).
  int FdNum() const { return fd_.Get(); }
  const std::string& TempName() const { return temp_; }

  // Flushes and closes the file, renames it onto the target (Replace: an existing file is
  // replaced in one step; NoReplace: a taken name fails with Exists and nothing changes),
  // then flushes the folder. On failure the temporary file is gone and the target untouched.
  // The file's information as committed is given back.
  base::Result<Info> Commit(RenameMode mode = RenameMode::Replace);
  // Removes the temporary file now; nothing reaches the target.
  void Abandon();

 private:
  AtomicFile(const Dir& dir, Fd fd, std::string target, std::string temp)
      : dir_(&dir), fd_(std::move(fd)), target_(std::move(target)), temp_(std::move(temp)) {}
  // Gives up the temporary file and hands e back to return.
  std::unexpected<base::Error> failed(base::Error e);

  const Dir* dir_ = nullptr;
  Fd fd_;
  std::string target_;
  std::string temp_;  // empty once committed or abandoned
};

// The whole of bytes written to dir/target through an AtomicFile.
base::Result<Info> WriteAtomic(const Dir& dir, std::string_view target, std::string_view bytes,
                               const AtomicOptions& options = {}, RenameMode mode = RenameMode::Replace);

}  // namespace paths
