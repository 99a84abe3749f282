#include "paths/pinned.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/pathclean.h"
#include "base/unicode.h"
#include "paths/fdops.h"
#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/sys.h"

namespace paths {

namespace {

// How many names CreateTemp tries before it gives up.
constexpr int kTempAttempts = 10000;

base::Result<Info> fstatInfo(int fd, std::string_view what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::FailErrno("examine " + std::string(what));
  return infoOf(st);
}

// What a request meets where the helper keeps its own state: nothing there.
base::Error keptOutError() { return base::Error{base::ErrKind::NotFound, "no such file or directory", ENOENT}; }

// The real path of fd, when it lies inside rootReal; ErrOutside otherwise. With keepOut, an
// item that is one of the helper's own folders or lies inside one is NotFound; rootId is the
// shared folder's identity, which keepOut has cleared, so the search ends there.
base::Result<std::string> confirmInside(int fd, const std::string& rootReal, const KeepOut* keepOut,
                                        const FolderId& rootId) {
  auto real = platform::fdPath(fd);
  BASE_TRY(real);
  if (!Within(rootReal, *real)) return std::unexpected(ErrOutside);
  if (keepOut) {
    auto kept = keepOut->Holds(fd, &rootId, *real);
    BASE_TRY(kept);
    if (*kept) return std::unexpected(keptOutError());
  }
  return real;
}

// The information of the entry name in the confirmed folder dirfd, read from the folder (no
// open of the item, so no read permission on it is needed), when the entry is not a link; none
// for a link, which the caller follows and confirms, and for any failure, which it judges.
std::optional<Info> statUnlessLink(int dirfd, const std::string& name) {
  struct stat st;
  if (sys::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return infoOf(st);
}

// Opens a folder following links: for reading, or, where reading is refused but passing
// through is allowed, only to locate it (enough for every *at() call).
base::Result<Fd> openFolderAt(int dirfd, const char* path, int extraFlags = 0) {
  int fd = sys::openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
  if (fd >= 0) return Fd(fd);
  int err = errno;
  if (err == EACCES) {
    if (auto located = platform::openLocate(dirfd, path, O_DIRECTORY | extraFlags)) return located;
  }
  return base::FailSys(err, std::string("open ") + path);
}

std::string joinComponents(const std::vector<std::string>& comps, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

// After opening the first count components of comps below the root failed with failure:
// if the deepest prefix that can be located (the whole of them included, when only the
// kind of opening failed) lies outside the root, the place leads out of it and that is the
// answer, and if it lies in the helper's own state, nothing is there; otherwise the failure
// stands. So a link to outside answers alike whether or not the components below it exist, and
// the helper's own files answer alike whatever is asked of them.
base::Error judgeFailure(const Root& root, const std::vector<std::string>& comps, std::size_t count,
                         base::Error failure) {
  for (std::size_t n = count; n >= 1; --n) {
    std::string prefix = joinComponents(comps, n);
    auto fd = platform::openLocate(root.FdNum(), prefix.c_str(), 0);
    if (!fd) continue;
    auto real = confirmInside(fd->Get(), root.Real(), root.Keeps(), root.Id());
    if (!real && (real.error().Is(base::ErrKind::Outside) || real.error().Is(base::ErrKind::NotFound))) {
      return real.error();  // outside, or the helper's own state: nothing there either way
    }
    break;
  }
  return failure;
}

}  // namespace

// Builds Dirs for the functions of this file.
struct DirAccess {
  static Dir make(Fd fd, std::string real, const Root& root) {
    return Dir(std::move(fd), std::move(real), root.Real(), root.Keeps(), root.Id());
  }
  static const Fd& fd(const Dir& d) { return d.fd_; }
};

namespace {

// Opens the first count components of comps below the root as a folder (following links)
// and confirms it inside.
base::Result<Dir> openFolderBelow(const Root& root, const std::vector<std::string>& comps, std::size_t count) {
  if (count == 0) {
    auto fd = openFolderAt(root.FdNum(), ".");
    BASE_TRY(fd);
    return DirAccess::make(std::move(*fd), root.Real(), root);
  }
  std::string rel = joinComponents(comps, count);
  auto fd = openFolderAt(root.FdNum(), rel.c_str());
  if (!fd) return std::unexpected(judgeFailure(root, comps, count, fd.error()));
  auto real = confirmInside(fd->Get(), root.Real(), root.Keeps(), root.Id());
  BASE_TRY(real);
  return DirAccess::make(std::move(*fd), std::move(*real), root);
}

// Locates comps below the root following links and confirms the item inside.
base::Result<Fd> locateBelow(const Root& root, const std::vector<std::string>& comps) {
  if (comps.empty()) return platform::openLocate(root.FdNum(), ".", 0);
  std::string rel = joinComponents(comps, comps.size());
  auto fd = platform::openLocate(root.FdNum(), rel.c_str(), 0);
  if (!fd) return std::unexpected(judgeFailure(root, comps, comps.size(), fd.error()));
  auto real = confirmInside(fd->Get(), root.Real(), root.Keeps(), root.Id());
  BASE_TRY(real);
  return fd;
}

base::Result<OpenFile> readLocated(const Fd& located, std::string_view what) {
  auto fd = platform::reopenForReading(located);
  if (!fd) return std::unexpected(fd.error().Wrap(what));
  auto info = fstatInfo(fd->Get(), what);
  BASE_TRY(info);
  return OpenFile{std::move(*fd), *info};
}

}  // namespace

base::Result<Root> Root::Open(std::string_view path, const KeepOut* keepOut) {
  std::string clean = base::CleanPath(path);
  auto fd = openFolderAt(AT_FDCWD, clean.c_str());
  BASE_TRY(fd);
  auto real = platform::fdPath(fd->Get());
  BASE_TRY(real);
  FolderId id{};
  if (keepOut && !keepOut->Empty()) {
    auto cleared = keepOut->Cleared(fd->Get(), *real);
    BASE_TRY(cleared);
    if (!*cleared) return std::unexpected(keptOutError());
    id = **cleared;
  }
  return Root(std::move(*fd), std::move(clean), std::move(*real), keepOut, id);
}

bool Dir::keptOut(const Info& info) const { return keepOut_ && keepOut_->Is(info); }

base::Status Dir::Guard(std::string_view name) const {
  if (!keepOut_ || keepOut_->Empty()) return {};
  BASE_TRY(checkName(name));
  const std::string n(name);
  auto info = lstatAt(fd_.Get(), n);
  if (!info) return {};
  if (keepOut_->Is(*info)) return std::unexpected(keptOutError());
  if (!info->IsFolder()) return {};
  auto fd = platform::openLocate(fd_.Get(), n.c_str(), O_DIRECTORY | O_NOFOLLOW);
  if (fd && keepOut_->Above(fd->Get())) {
    return base::FailSys(EACCES, n + " holds the helper's own settings");
  }
  return {};
}

bool Available(std::string_view folder) {
  struct stat st;
  return ::stat(std::string(folder).c_str(), &st) == 0;
}

base::Result<Info> Dir::Self() const { return fstatInfo(fd_.Get(), real_); }

base::Result<Info> Dir::Lstat(std::string_view name) const {
  BASE_TRY(checkName(name));
  auto info = lstatAt(fd_.Get(), std::string(name));
  if (info && keptOut(*info)) return std::unexpected(keptOutError());
  return info;
}

base::Result<Info> Dir::Stat(std::string_view name) const {
  BASE_TRY(checkName(name));
  std::string n(name);
  if (auto info = statUnlessLink(fd_.Get(), n)) {
    if (keptOut(*info)) return std::unexpected(keptOutError());
    return *info;
  }
  auto fd = platform::openLocate(fd_.Get(), n.c_str(), 0);
  BASE_TRY(fd);
  BASE_TRY(confirmInside(fd->Get(), rootReal_, keepOut_, rootId_));
  return fstatInfo(fd->Get(), n);
}

base::Result<OpenFile> Dir::OpenRead(std::string_view name) const {
  BASE_TRY(checkName(name));
  std::string n(name);
  auto fd = platform::openLocate(fd_.Get(), n.c_str(), 0);
  BASE_TRY(fd);
  BASE_TRY(confirmInside(fd->Get(), rootReal_, keepOut_, rootId_));
  return readLocated(*fd, n);
}

base::Result<Dir> Dir::Sub(std::string_view name) const {
  BASE_TRY(checkName(name));
  std::string n(name);
  auto fd = openFolderAt(fd_.Get(), n.c_str());
  BASE_TRY(fd);
  auto real = confirmInside(fd->Get(), rootReal_, keepOut_, rootId_);
  BASE_TRY(real);
  return Dir(std::move(*fd), std::move(*real), rootReal_, keepOut_, rootId_);
}

base::Result<Dir> Dir::SubNoFollow(std::string_view name) const {
  BASE_TRY(checkName(name));
  std::string n(name);
  auto fd = openFolderAt(fd_.Get(), n.c_str(), O_NOFOLLOW);
  BASE_TRY(fd);
  if (keepOut_) {
    auto info = fstatInfo(fd->Get(), n);
    BASE_TRY(info);
    if (keptOut(*info)) return std::unexpected(keptOutError());
  }
  // The folder lies in this one and was reached without a link; its path is known.
  return Dir(std::move(*fd), Join(real_, n), rootReal_, keepOut_, rootId_);
}

base::Result<std::vector<std::string>> Dir::Names() const {
  // A descriptor of its own, so concurrent listings of one Dir keep separate positions.
  int fd = sys::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("list " + real_);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::fdopendir(fd));
  if (!d) {
    int err = errno;
    ::close(fd);
    return base::FailSys(err, "list " + real_);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return base::FailErrno("list " + real_);
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::vector<DirEntry>> Dir::List() const {
  auto names = Names();
  BASE_TRY(names);
  std::vector<DirEntry> out;
  out.reserve(names->size());
  for (auto& n : *names) {
    struct stat st;
    if (sys::fstatat(fd_.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Info info = infoOf(st);
    if (keptOut(info)) continue;
    out.push_back(DirEntry{std::move(n), info});
  }
  return out;
}

base::Result<std::vector<DirEntry>> Dir::ListUnsorted(std::size_t walkers) const {
  // A descriptor of its own, so concurrent listings of one Dir keep separate positions.
  Fd own(sys::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.Valid()) return base::FailErrno("list " + real_);
  std::vector<DirEntry> out;
  {
    platform::FolderEntries entries(own.Get());
    unsigned char type = 0;
    while (const char* n = entries.Next(type)) {
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      out.push_back(DirEntry{n, {}});
    }
    if (entries.Failed()) return base::FailErrno("list " + real_);
  }
  // Each examined where it stands; those that vanished or are kept out are marked, then dropped.
  std::vector<char> gone(out.size(), 0);
  auto examine = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      struct stat st;
      if (sys::fstatat(fd_.Get(), out[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        gone[i] = 1;
        continue;
      }
      out[i].info = infoOf(st);
      if (keptOut(out[i].info)) gone[i] = 1;
    }
  };
  // Below this many entries a thread costs more than it saves.
  constexpr std::size_t kPerWalker = 4096;
  const std::size_t parts = std::clamp<std::size_t>(out.size() / kPerWalker, 1, std::max<std::size_t>(walkers, 1));
  {
    std::vector<std::jthread> helpers;
    const std::size_t each = (out.size() + parts - 1) / parts;
    for (std::size_t p = 1; p < parts; ++p)
      helpers.emplace_back(examine, p * each, std::min(out.size(), (p + 1) * each));
    examine(0, std::min(out.size(), each));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

base::Status Dir::Mkdir(std::string_view name, mode_t mode) const {
  BASE_TRY(checkName(name));
  std::string n(name);
  if (sys::mkdirat(fd_.Get(), n.c_str(), mode) != 0) return base::FailErrno("make folder " + n);
  return {};
}

base::Result<Fd> Dir::Create(std::string_view name, mode_t mode, bool exclusive) const {
  BASE_TRY(checkName(name));
  return createAt(fd_.Get(), std::string(name), mode, exclusive);
}

base::Result<TempFile> Dir::CreateTemp(std::string_view prefix, mode_t mode) const {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = TempName(prefix);
    auto fd = Create(name, mode, true);
    if (fd) return TempFile{std::move(*fd), std::move(name)};
    if (!fd.error().Is(base::ErrKind::Exists)) return std::unexpected(fd.error());
  }
  return base::FailSys(EEXIST, "create a temporary file in " + real_);
}

base::Result<Fd> Dir::OpenAppend(std::string_view name) const {
  BASE_TRY(checkName(name));
  std::string n(name);
  // Non-blocking so that a pipe of that name cannot hold the open.
  Fd out(sys::openat(fd_.Get(), n.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!out.Valid()) return base::FailErrno("open " + n);
  struct stat st;
  if (::fstat(out.Get(), &st) != 0) return base::FailErrno("open " + n);
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + n + ": not a regular file");
  BASE_TRY(platform::setBlocking(out));
  if (::lseek(out.Get(), 0, SEEK_END) < 0) return base::FailErrno("open " + n);
  return out;
}

base::Result<std::int64_t> Dir::FreeBytes() const {
  struct statvfs st;
  if (::fstatvfs(fd_.Get(), &st) != 0) return base::FailErrno("free space of " + real_);
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

base::Status Dir::Remove(std::string_view name) const {
  BASE_TRY(checkName(name));
  BASE_TRY(Guard(name));
  std::string n(name);
  struct stat st;
  if (sys::fstatat(fd_.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::FailErrno("remove " + n);
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (sys::unlinkat(fd_.Get(), n.c_str(), flags) != 0) return base::FailErrno("remove " + n);
  return {};
}

base::Status Dir::SetTimes(std::string_view name, base::Time accessed, base::Time modified) const {
  BASE_TRY(checkName(name));
  BASE_TRY(Guard(name));
  return setTimesAt(fd_.Get(), std::string(name), accessed, modified);
}

base::Status Dir::Sync() const {
  Fd fd(sys::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return base::FailErrno("flush " + real_);
  if (sys::fsync(fd.Get()) != 0) return base::FailErrno("flush " + real_);
  return {};
}

base::Result<Parent> OpenParent(const Root& root, std::string_view rel) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  if (comps->empty()) return base::Fail("the shared folder itself has no parent", base::ErrKind::BadRequest);
  auto dir = openFolderBelow(root, *comps, comps->size() - 1);
  BASE_TRY(dir);
  return Parent{std::move(*dir), std::move(comps->back())};
}

base::Result<Dir> OpenDir(const Root& root, std::string_view rel) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  return openFolderBelow(root, *comps, comps->size());
}

base::Result<Dir> MakeDirs(const Root& root, std::string_view rel, mode_t mode) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  auto dir = openFolderBelow(root, *comps, 0);
  for (const auto& c : *comps) {
    if (!dir) break;
    if (auto made = dir->Mkdir(c, mode); !made && !made.error().Is(base::ErrKind::Exists)) {
      return std::unexpected(made.error());
    }
    dir = dir->Sub(c);
  }
  return dir;
}

base::Result<Info> Stat(const Root& root, std::string_view rel) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  if (!comps->empty()) {
    if (auto parent = openFolderBelow(root, *comps, comps->size() - 1)) {
      if (auto info = statUnlessLink(DirAccess::fd(*parent).Get(), comps->back())) {
        if (parent->Keeps() && parent->Keeps()->Is(*info)) return std::unexpected(keptOutError());
        return *info;
      }
    }
  }
  // A link, or a failure that the full lookup judges (a place that leads outside, say).
  auto fd = locateBelow(root, *comps);
  BASE_TRY(fd);
  return fstatInfo(fd->Get(), rel);
}

base::Result<Info> Lstat(const Root& root, std::string_view rel) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  if (comps->empty()) return fstatInfo(root.FdNum(), root.Path());
  auto parent = OpenParent(root, rel);
  BASE_TRY(parent);
  return parent->dir.Lstat(parent->name);
}

base::Result<OpenFile> OpenRead(const Root& root, std::string_view rel) {
  auto comps = Clean(rel);
  BASE_TRY(comps);
  auto fd = locateBelow(root, *comps);
  BASE_TRY(fd);
  return readLocated(*fd, rel);
}

base::Status Rename(const Dir& from, std::string_view fromName, const Dir& to, std::string_view toName,
                    RenameMode mode) {
  BASE_TRY(checkName(fromName));
  BASE_TRY(checkName(toName));
  BASE_TRY(from.Guard(fromName));
  BASE_TRY(to.Guard(toName));
  std::string f(fromName), t(toName);
  const int fd1 = from.FdNum(), fd2 = to.FdNum();
  auto what = [&] { return "rename " + f + " to " + t; };
  // Whether what has the new name is the item itself under another spelling (a volume that
  // ignores letter case), not merely a second name of the same file (a hard link).
  auto sameItem = [&] {
    auto a = from.Lstat(f);
    auto b = to.Lstat(t);
    return a && b && a->SameItem(*b) && base::EqualFold(f, t);
  };
  if (mode == RenameMode::NoReplace) {
    if (sys::renameNoReplace(fd1, f.c_str(), fd2, t.c_str()) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // The volume cannot refuse in the same step: refuse what is there now.
      if (to.Lstat(t) && !sameItem()) return base::FailSys(EEXIST, what());
    } else if (err != EEXIST || !sameItem()) {
      return base::FailSys(err, what());
    }
  } else {
    auto existing = to.Lstat(t);
    if (existing && existing->IsFolder() && !sameItem()) return base::FailSys(EEXIST, what());
  }
  if (sys::renameat(fd1, f.c_str(), fd2, t.c_str()) != 0) return base::FailErrno(what());
  // rename(2) does nothing when both names are links to one file; the old name then goes
  // here, so the item really is under the new name alone.
  if (auto a = from.Lstat(f), b = to.Lstat(t); a && b && a->SameItem(*b) && !base::EqualFold(f, t)) {
    if (sys::unlinkat(fd1, f.c_str(), 0) != 0) return base::FailErrno(what());
  }
  return {};
}

}  // namespace paths
