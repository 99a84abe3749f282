#include "paths/atomic.h"
#include "paths/sys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace paths {

base::Result<AtomicFile> AtomicFile::Begin(const Dir& dir, std::string_view target, const AtomicOptions& options) {
  std::string name;
  Fd fd;
  if (!options.tempName.empty()) {
    auto made = dir.Create(options.tempName, options.mode, false);
    BASE_TRY(made);
    fd = std::move(*made);
    name = options.tempName;
  } else {
    std::string prefix =
        options.tempPrefix.empty() ? std::string(target) + std::string(kTempInfix) : options.tempPrefix;
    auto made = dir.CreateTemp(prefix, options.mode);
    BASE_TRY(made);
    fd = std::move(made->fd);
    name = std::move(made->name);
  }
  AtomicFile file(dir, std::move(fd), std::string(target), std::move(name));
  // Create keeps an existing file's mode and lets the umask reduce a new one's.
  if (sys::fchmod(file.fd_.Get(), options.mode) != 0) {
    file.Abandon();
    return base::FailErrno("set the mode of " + std::string(target));
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : dir_(o.dir_), fd_(std::move(o.fd_)), target_(std::move(o.target_)), temp_(std::exchange(o.temp_, {})) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    Abandon();
    dir_ = o.dir_;
    fd_ = std::move(o.fd_);
    target_ = std::move(o.target_);
    temp_ = std::exchange(o.temp_, {});
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::Abandon() {
  (void)fd_.Close();
  if (!temp_.empty()) (void)dir_->Remove(std::exchange(temp_, {}));
}

std::unexpected<base::Error> AtomicFile::failed(base::Error e) {
  Abandon();
  return std::unexpected(std::move(e));
}

base::Status AtomicFile::Write(std::string_view bytes) {
  if (temp_.empty()) return base::Fail("write " + target_ + ": the file was already given up");
  while (!bytes.empty()) {
    ssize_t n = sys::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(base::Error::Sys(errno, "write " + temp_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<Info> AtomicFile::Commit(RenameMode mode) {
  if (temp_.empty()) return base::Fail("commit " + target_ + ": the file was already given up");
  if (sys::fsync(fd_.Get()) != 0) return failed(base::Error::Sys(errno, "flush " + temp_));
  if (auto closed = fd_.Close(); !closed) return failed(closed.error().Wrap(temp_));
  auto info = dir_->Lstat(temp_);
  if (!info) return failed(info.error());
  if (auto renamed = Rename(*dir_, temp_, *dir_, target_, mode); !renamed) return failed(renamed.error());
  temp_.clear();
  // The new name is durable only once the folder is flushed; the file is in place already, so
  // a failure here is reported but leaves nothing to undo.
  BASE_TRY(dir_->Sync());
  return *info;
}

base::Result<Info> WriteAtomic(const Dir& dir, std::string_view target, std::string_view bytes,
                               const AtomicOptions& options, RenameMode mode) {
  auto file = AtomicFile::Begin(dir, target, options);
  BASE_TRY(file);
  BASE_TRY(file->Write(bytes));
  return file->Commit(mode);
}

}  // namespace paths
