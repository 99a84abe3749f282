#include "paths/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paths/fdops.h"
#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/sys.h"

namespace paths {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens dirfd/name as a folder only when the entry itself is one (never through a link).
Fd openFolderNoFollow(int dirfd, const char* name) { return Fd(sys::openat(dirfd, name, kFolderFlags | O_NOFOLLOW)); }

bool sameFolder(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The chain of folders from a walk's start down to where it is. Levels above kHeldLevels stay
// open; a deeper level is open only while it is the deepest, and is reopened when the walk
// climbs back into it: through ".." of the level below when that leads to the very folder
// (device and inode) it left, else by its names from the deepest open level, each opened
// without following a link.
class DirChain {
 public:
  // Makes fd, a folder, the first level.
  void Start(Fd fd) { Push("", std::move(fd)); }
  // The deepest level's descriptor (-1 once it could not be found again).
  int Top() const { return levels_.back().fd.Get(); }

  // known: fd's stat, when the caller has taken it.
  void Push(std::string name, Fd fd, const struct stat* known = nullptr) {
    Level l{std::move(name), std::move(fd), 0, 0};
    struct stat st;
    if (known || ::fstat(l.fd.Get(), &st) == 0) {
      l.dev = (known ? known : &st)->st_dev;
      l.ino = (known ? known : &st)->st_ino;
    }
    if (levels_.size() > kHeldLevels) levels_.back().fd = Fd();
    levels_.push_back(std::move(l));
  }

  // Leaves the deepest level. False when the level above could not be found again.
  bool Pop() {
    Fd child = std::move(levels_.back().fd);
    levels_.pop_back();
    Level& top = levels_.back();
    if (top.fd.Valid()) return true;
    if (child.Valid()) {
      Fd up(sys::openat(child.Get(), "..", kFolderFlags));
      if (up.Valid() && sameFolder(up.Get(), top.dev, top.ino)) {
        top.fd = std::move(up);
        return true;
      }
    }
    child = Fd();
    // Moved meanwhile: find it again by name, below the deepest level still open.
    std::size_t held = levels_.size() - 1;
    while (held > 0 && !levels_[held].fd.Valid()) --held;
    if (!levels_[held].fd.Valid()) return false;
    Fd cur;
    int at = levels_[held].fd.Get();
    for (std::size_t i = held + 1; i < levels_.size(); ++i) {
      cur = openFolderNoFollow(at, levels_[i].name.c_str());
      if (!cur.Valid()) return false;
      at = cur.Get();
    }
    if (!sameFolder(cur.Get(), top.dev, top.ino)) return false;
    top.fd = std::move(cur);
    return true;
  }

 private:
  struct Level {
    std::string name;
    Fd fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> levels_;
};

// Every entry of a listed folder but "." and "..", sorted by byte order, packed into one buffer
// so a folder of many entries costs little more than its names: each entry is its type byte
// as the listing gives it (DT_UNKNOWN where the file system does not say), its name and a
// zero byte, and at holds where each entry starts, in name order.
class Listing {
 public:
  std::size_t size() const { return at_.size(); }
  unsigned char type(std::size_t i) const { return static_cast<unsigned char>(bytes_[at_[i]]); }
  const char* name(std::size_t i) const { return bytes_.data() + at_[i] + 1; }

  // Why a Read ended early.
  enum class Cut { None, Unreadable, Stopped, Late };

  // Lists the open folder fd; Unreadable when it could not be read whole, Stopped or Late when
  // options asked to end meanwhile.
  Cut Read(int fd, const WalkOptions& options) {
    const bool whole = read(fd, options);
    if (cut_ == Cut::None && !whole) cut_ = Cut::Unreadable;
    return cut_;
  }

 private:
  // Entries read between two looks at the stop token and the late callback.
  static constexpr std::size_t kCheckEvery = 4096;
  // Offsets are 32 bits wide.
  static constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max() - 1024;

  bool read(int fd, const WalkOptions& options) {
    platform::FolderEntries entries(fd);
    bool ok = true;
    unsigned char type = 0;
    while (const char* n = entries.Next(type)) {
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      if (bytes_.size() > kMaxBytes) {
        ok = false;  // a folder beyond any real one: what was listed is walked
        break;
      }
      if (at_.size() % kCheckEvery == kCheckEvery - 1) {
        if (options.stop.stop_requested()) cut_ = Cut::Stopped;
        else if (options.late && options.late()) cut_ = Cut::Late;
        if (cut_ != Cut::None) break;
      }
      at_.push_back(static_cast<std::uint32_t>(bytes_.size()));
      bytes_ += static_cast<char>(type);
      bytes_.append(n);
      bytes_ += '\0';
    }
    if (entries.Failed()) ok = false;
    const char* base = bytes_.data() + 1;
    std::sort(at_.begin(), at_.end(),
              [base](std::uint32_t a, std::uint32_t b) { return std::strcmp(base + a, base + b) < 0; });
    return ok;
  }

  Cut cut_ = Cut::None;
  std::string bytes_;
  std::vector<std::uint32_t> at_;
};

// The kind a listing's type names; nullopt when it names none.
std::optional<Kind> kindOfType(unsigned char type) {
  switch (type) {
    case DT_REG: return Kind::Regular;
    case DT_DIR: return Kind::Folder;
    case DT_LNK: return Kind::Link;
    case DT_UNKNOWN: return std::nullopt;
    default: return Kind::Other;
  }
}

}  // namespace

base::Result<Info> WalkItem::Lstat() const {
  if (!examined_) {
    examined_ = true;
    info_ = lstatAt(parentFd_, std::string(name));
  }
  return info_;
}

class Walker {
 public:
  Walker(const WalkOptions& opt, const WalkItemFn& enter, const WalkItemFn& leave)
      : opt_(opt), enter_(enter), leave_(leave) {}

  WalkResult Run(int startFd) {
    WalkResult res;
    Fd start(sys::openat(startFd, ".", kFolderFlags));
    res.lost = true;  // until the start is open and listed
    if (!start.Valid()) return res;
    std::vector<Frame> frames(1);
    switch (frames[0].names.Read(start.Get(), opt_)) {
      case Listing::Cut::None: break;
      case Listing::Cut::Unreadable: return res;
      case Listing::Cut::Stopped: return ended(res, true);
      case Listing::Cut::Late: return ended(res, false);
    }
    res.lost = false;
    DirChain chain;
    chain.Start(std::move(start));
    std::string rel;
    for (;;) {
      if (opt_.stop.stop_requested()) {
        res.cancelled = true;
        return res;
      }
      Frame& f = frames.back();
      if (f.next == f.names.size()) {
        if (frames.size() == 1) return res;
        std::string self = std::move(f.self);
        const std::size_t relLen = f.relLen;
        frames.pop_back();
        if (!chain.Pop()) {
          // Its remaining entries cannot be reached any more.
          frames.back().next = frames.back().names.size();
          res.lost = true;
        }
        if (!leave_) continue;
        rel.resize(relLen);
        WalkItem item;
        item.rel = rel;
        item.name = self;
        item.kind = Kind::Folder;
        item.depth = frames.size();
        item.parentFd_ = chain.Top();
        if (leave_(item) == WalkStep::Stop) {
          res.stopped = true;
          return res;
        }
        continue;
      }
      const std::size_t at = f.next++;
      const char* cname = f.names.name(at);
      const std::string_view name(cname);
      WalkItem item;
      item.depth = frames.size();
      if (item.depth == 1 && opt_.hideAtTop && IsHiddenName(name)) continue;
      if (opt_.hideTemp && IsTempName(name)) continue;
      item.name = name;
      item.parentFd_ = chain.Top();
      if (auto kind = kindOfType(f.names.type(at))) {
        item.kind = *kind;
      } else {
        auto info = item.Lstat();
        if (!info) continue;  // gone since it was listed
        item.kind = info->kind;
      }
      if (!opt_.allKinds && item.kind != Kind::Folder && item.kind != Kind::Regular) continue;
      rel.resize(f.relLen);
      if (!rel.empty()) rel += '/';
      rel += name;
      item.rel = rel;
      Fd child;
      struct stat childSt;
      bool childKnown = false;
      if (item.kind == Kind::Folder) {
        child = openFolderNoFollow(item.parentFd_, cname);
        if (!child.Valid()) item.openError = errno;
        childKnown = child.Valid() && ::fstat(child.Get(), &childSt) == 0;
        if (opt_.keepOut && childKnown && keptOut(childSt)) continue;
      }
      const WalkStep step = enter_(item);
      if (step == WalkStep::Stop) {
        res.stopped = true;
        return res;
      }
      if (!child.Valid() || step == WalkStep::SkipFolder) continue;
      Frame next;
      next.self = name;
      next.relLen = rel.size();
      switch (next.names.Read(child.Get(), opt_)) {
        case Listing::Cut::None: break;
        case Listing::Cut::Unreadable: res.lost = true; break;
        case Listing::Cut::Stopped: return ended(res, true);
        case Listing::Cut::Late: return ended(res, false);
      }
      chain.Push(next.self, std::move(child), childKnown ? &childSt : nullptr);
      frames.push_back(std::move(next));
    }
  }

 private:
  // The walk ended while a folder was read: by the stop token (cancelled) or as late (stopped).
  static WalkResult ended(WalkResult res, bool cancelled) {
    res.lost = false;
    (cancelled ? res.cancelled : res.stopped) = true;
    return res;
  }

  bool keptOut(const struct stat& st) const {
    return opt_.keepOut->Is(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  }

  struct Frame {
    Listing names;
    std::size_t next = 0;
    std::size_t relLen = 0;  // length of the folder's own rel
    std::string self;        // the folder's own name
  };
  const WalkOptions& opt_;
  const WalkItemFn& enter_;
  const WalkItemFn& leave_;
};

namespace {

WalkResult walkFd(int startFd, const WalkOptions& opt, const WalkItemFn& enter, const WalkItemFn& leave = {}) {
  return Walker(opt, enter, leave).Run(startFd);
}

base::Error stopped(std::string_view what, std::string_view name) {
  return base::Error::Make(std::string(what) + " " + std::string(name) + " was stopped");
}

base::Error lostPart(std::string_view what, std::string_view name) {
  return base::Error::Make("part of " + std::string(name) + " could not be " + std::string(what) +
                           ": it changed meanwhile");
}

// What a removal is asked to keep and what it did.
struct Removal {
  // Entries that are neither folders, files nor links stay, and so do the folders that hold them.
  bool keepOther = false;
  std::stop_token stop{};
  bool kept = false;         // something stayed
  std::size_t removed = 0;   // entries removed
};

// Removes dirfd/name and what it holds, as r asks.
base::Status removeAt(int dirfd, const std::string& name, Removal& r) {
  if (auto ok = checkName(name); !ok) return ok;
  auto unlinkEntry = [&r](int fd, std::string_view n, int flags) -> base::Status {
    std::string s(n);
    if (sys::unlinkat(fd, s.c_str(), flags) != 0) {
      if (errno != ENOENT) return base::FailErrno("remove " + s);
    } else {
      ++r.removed;
    }
    return {};
  };
  // A non-folder: kept or removed.
  auto removeOne = [&](int fd, std::string_view n, bool& keptHere) -> base::Status {
    auto info = lstatAt(fd, std::string(n));
    if (!info) return info.error().Is(base::ErrKind::NotFound) ? base::Status() : std::unexpected(info.error());
    if (r.keepOther && info->kind == Kind::Other) {
      keptHere = true;
      return {};
    }
    return unlinkEntry(fd, n, info->IsFolder() ? AT_REMOVEDIR : 0);
  };
  auto info = lstatAt(dirfd, name);
  if (!info) return info.error().Is(base::ErrKind::NotFound) ? base::Status() : std::unexpected(info.error());
  if (!info->IsFolder()) return removeOne(dirfd, name, r.kept);
  Fd top = openFolderNoFollow(dirfd, name.c_str());
  if (!top.Valid()) {
    const int code = errno;
    if (code == ENOENT) return {};
    // Swapped for something that is not a folder since it was examined: that itself.
    if (code == ELOOP || code == ENOTDIR) return removeOne(dirfd, name, r.kept);
    return base::FailSys(code, "remove " + name);
  }
  // keptBelow[d]: something stays in the folder at depth d of the walk (0 is name itself).
  std::vector<char> keptBelow{0};
  base::Status failed;
  WalkOptions opt{.hideAtTop = false, .allKinds = true, .stop = r.stop};
  auto enter = [&](const WalkItem& it) {
    bool keptHere = false;
    if (it.kind == Kind::Folder && it.openError == 0) {
      keptBelow.push_back(0);
      return WalkStep::Continue;
    }
    if (it.kind == Kind::Folder && it.openError != ELOOP && it.openError != ENOTDIR && it.openError != ENOENT) {
      failed = base::FailSys(it.openError, "remove " + std::string(it.name));
      return WalkStep::Stop;
    }
    failed = removeOne(it.ParentFd(), it.name, keptHere);
    if (keptHere) keptBelow[it.depth - 1] = 1;
    return failed ? WalkStep::Continue : WalkStep::Stop;
  };
  auto leave = [&](const WalkItem& it) {
    const bool keptHere = keptBelow.back();
    keptBelow.pop_back();
    if (keptHere) {
      keptBelow.back() = 1;
      return WalkStep::Continue;
    }
    failed = unlinkEntry(it.ParentFd(), it.name, AT_REMOVEDIR);
    return failed ? WalkStep::Continue : WalkStep::Stop;
  };
  const WalkResult walked = walkFd(top.Get(), opt, enter, leave);
  if (!failed) return failed;
  if (walked.cancelled) return std::unexpected(stopped("removing", name));
  if (keptBelow.front()) {
    r.kept = true;
    return {};
  }
  return unlinkEntry(dirfd, name, AT_REMOVEDIR);
}

// Removes dirfd/name as r asks, trying a second time when the first attempt fails (a removal
// that stopped at one entry goes on from where it is): for the last step of an operation whose
// result is already in place, where giving up would leave a remnant.
base::Status removeFirmly(int dirfd, const std::string& name, Removal& r) {
  if (removeAt(dirfd, name, r)) return {};
  return removeAt(dirfd, name, r);
}

// Whether the process may remove dirfd/name and everything in it: it may write in the folder
// that holds it and in every folder of it. Checked before a move across volumes copies
// anything, so a source that could not be removed afterwards is refused while nothing has
// happened yet (a read-only folder, a read-only volume).
base::Status removable(int dirfd, const std::string& name) {
  constexpr int kWriteSearch = W_OK | X_OK;
  if (sys::faccessat(dirfd, ".", kWriteSearch, AT_EACCESS) != 0) return base::FailErrno("remove " + name);
  auto info = lstatAt(dirfd, name);
  BASE_TRY(info);
  if (!info->IsFolder()) return {};
  if (sys::faccessat(dirfd, name.c_str(), kWriteSearch, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return base::FailErrno("remove " + name);
  Fd top = openFolderNoFollow(dirfd, name.c_str());
  if (!top.Valid()) return base::FailErrno("remove " + name);
  base::Status refused;
  walkFd(top.Get(), WalkOptions{}, [&](const WalkItem& it) {
    if (it.kind != Kind::Folder) return WalkStep::Continue;
    const std::string n(it.name);
    if (it.openError != 0 ||
        sys::faccessat(it.ParentFd(), n.c_str(), kWriteSearch, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      refused = base::FailSys(it.openError != 0 ? it.openError : errno, "remove " + n);
      return WalkStep::Stop;
    }
    return WalkStep::Continue;
  });
  return refused;
}

// For a walk that builds or fills a destination tree alongside its source: climbs the
// destination chain back out of a folder whose contents are done, and gives that folder the
// source folder's modification time (the last of times), as a copy does.
WalkStep leaveMirrored(DirChain& to, std::vector<base::Time>& times, const WalkItem& it, base::Status& failed,
                       std::string_view what, std::string_view name) {
  if (!to.Pop()) {
    failed = std::unexpected(lostPart(what, name));
    return WalkStep::Stop;
  }
  failed = setTimesAt(to.Top(), std::string(it.name), times.back(), times.back());
  times.pop_back();
  return failed ? WalkStep::Continue : WalkStep::Stop;
}

struct Copier {
  CopyOptions opt;
  const KeepOut* keepOut = nullptr;  // the source's kept-out folders, left out of the copy
  CopyCount count;
  std::set<std::pair<std::uint64_t, std::uint64_t>> made;  // folders this copy created
  std::vector<char> buffer;

  base::Status file(int fromFd, const std::string& name, int toFd, const std::string& toName) {
    // Located without opening, so a pipe, socket or device swapped in is never opened.
    auto located = platform::openLocate(fromFd, name.c_str(), O_NOFOLLOW);
    if (!located) return std::unexpected(located.error());
    struct stat st;
    if (::fstat(located->Get(), &st) != 0) return base::FailErrno("open " + name);
    if (!S_ISREG(st.st_mode)) {  // swapped since it was listed
      ++count.skipped;
      return {};
    }
    if (auto there = lstatAt(toFd, toName)) {
      if (there->device == static_cast<std::uint64_t>(st.st_dev) &&
          there->inode == static_cast<std::uint64_t>(st.st_ino)) {
        return base::Fail("cannot copy " + name + " onto itself");
      }
      if (there->kind == Kind::Other) return base::FailSys(EEXIST, "copy onto " + toName);
    }
    auto src = platform::reopenForReading(*located);
    if (!src) return std::unexpected(src.error());
    (void)located->Close();
    auto dst = createAt(toFd, toName, (st.st_mode & 0777) | S_IWUSR, false);
    if (!dst) return std::unexpected(dst.error());
    if (auto copied = platform::copyBytes(src->Get(), dst->Get(), buffer); !copied) {
      return std::unexpected(copied.error().Wrap("copy " + name));
    }
    if (auto closed = dst->Close(); !closed) return closed;
    ++count.files;
    const base::Time modified = platform::modifiedTime(st);
    return setTimesAt(toFd, toName, modified, modified);
  }

  base::Status link(int fromFd, const std::string& name, int toFd, const std::string& toName) {
    if (!opt.links) {
      ++count.skipped;
      return {};
    }
    std::string target(256, '\0');
    for (;;) {
      ssize_t n = sys::readlinkat(fromFd, name.c_str(), target.data(), target.size());
      if (n < 0) return base::FailErrno("read the link " + name);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (sys::symlinkat(target.c_str(), toFd, toName.c_str()) != 0) {
      if (errno != EEXIST) return base::FailErrno("make the link " + toName);
      // Merging onto a file or link of that name replaces it, as a file copy would.
      auto there = lstatAt(toFd, toName);
      if (there && (there->IsFolder() || there->kind == Kind::Other))
        return base::FailSys(EEXIST, "copy onto " + toName);
      if (sys::unlinkat(toFd, toName.c_str(), 0) != 0 && errno != ENOENT) return base::FailErrno("replace " + toName);
      if (sys::symlinkat(target.c_str(), toFd, toName.c_str()) != 0) return base::FailErrno("make the link " + toName);
    }
    ++count.links;
    if (auto info = lstatAt(fromFd, name)) (void)setTimesAt(toFd, toName, info->modified, info->modified);
    return {};
  }

  // Makes (or finds) the folder toFd/toName for a copy and opens it.
  base::Result<Fd> folder(int toFd, const std::string& toName) {
    if (sys::mkdirat(toFd, toName.c_str(), 0755) == 0) {
      ++count.folders;
    } else if (errno != EEXIST) {
      return base::FailErrno("make folder " + toName);
    }
    Fd dst = openFolderNoFollow(toFd, toName.c_str());
    if (!dst.Valid()) return base::FailErrno("open " + toName);
    struct stat st;
    if (::fstat(dst.Get(), &st) == 0) made.insert({st.st_dev, st.st_ino});
    return dst;
  }

  // Copies the contents of the open folder src into the open folder dst.
  base::Status contents(int src, std::string_view name, Fd dst) {
    DirChain to;
    to.Start(std::move(dst));
    std::vector<base::Time> times;  // modification times of the folders entered
    base::Status failed;
    auto enter = [&](const WalkItem& it) {
      const std::string n(it.name);
      switch (it.kind) {
        case Kind::Regular: failed = file(it.ParentFd(), n, to.Top(), n); break;
        case Kind::Link: failed = link(it.ParentFd(), n, to.Top(), n); break;
        case Kind::Other: ++count.skipped; break;
        case Kind::Folder: {
          if (it.openError == ELOOP || it.openError == ENOTDIR) {  // swapped since it was listed
            ++count.skipped;
            break;
          }
          if (it.openError != 0) {
            failed = base::FailSys(it.openError, "copy " + n);
            break;
          }
          auto info = it.Lstat();
          if (!info) {
            failed = std::unexpected(info.error());
            break;
          }
          if (made.contains({info->device, info->inode})) {
            ++count.skipped;
            return WalkStep::SkipFolder;
          }
          auto sub = folder(to.Top(), n);
          if (!sub) {
            failed = std::unexpected(sub.error());
            break;
          }
          to.Push(n, std::move(*sub));
          times.push_back(info->modified);
          return WalkStep::Continue;
        }
      }
      return failed ? WalkStep::Continue : WalkStep::Stop;
    };
    auto leave = [&](const WalkItem& it) { return leaveMirrored(to, times, it, failed, "copied", name); };
    WalkOptions wo{.hideAtTop = false, .allKinds = true, .stop = opt.stop, .keepOut = keepOut};
    const WalkResult walked = walkFd(src, wo, enter, leave);
    if (!failed) return failed;
    if (walked.cancelled) return std::unexpected(stopped("copying", name));
    if (walked.lost) return std::unexpected(lostPart("copied", name));
    return {};
  }

  base::Status tree(int fromFd, const std::string& name, int toFd, const std::string& toName) {
    if (auto ok = checkName(name); !ok) return ok;
    if (auto ok = checkName(toName); !ok) return ok;
    auto info = lstatAt(fromFd, name);
    if (!info) return std::unexpected(info.error());
    if (info->IsRegular()) return file(fromFd, name, toFd, toName);
    if (info->IsLink()) return link(fromFd, name, toFd, toName);
    if (!info->IsFolder()) {
      ++count.skipped;
      return {};
    }
    Fd src = openFolderNoFollow(fromFd, name.c_str());
    if (!src.Valid()) {
      const int code = errno;
      if (code == ELOOP || code == ENOTDIR) {  // swapped since it was examined
        ++count.skipped;
        return {};
      }
      return base::FailSys(code, "open " + name);
    }
    auto dst = folder(toFd, toName);
    if (!dst) return std::unexpected(dst.error());
    if (auto r = contents(src.Get(), name, std::move(*dst)); !r) return r;
    return setTimesAt(toFd, toName, info->modified, info->modified);
  }
};

// Moves one entry from one folder to another by name, refusing when the new name is taken
// (decided in the same step where the volume can).
base::Status renameFresh(int fromFd, const std::string& from, int toFd, const std::string& to) {
  if (sys::renameNoReplace(fromFd, from.c_str(), toFd, to.c_str()) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return base::FailSys(err, "move " + from);
  if (lstatAt(toFd, to)) return base::FailSys(EEXIST, "move " + from);
  if (sys::renameat(fromFd, from.c_str(), toFd, to.c_str()) != 0) return base::FailErrno("move " + from);
  return {};
}

// Merges the folder srcParent/srcName into the folder dstParent/dstName by renames alone: an
// entry the destination lacks is moved in whole; a non-folder onto a non-folder trades places
// with it, so what it replaces lands where it stood in the source; a folder onto a folder
// merges the same way, and the merged folder takes the source folder's modification time, as
// a copy would give it. A folder onto a non-folder, or the reverse, fails. Every step is
// recorded, and a merge that fails (a step refused, another volume below, a stop request)
// takes them back in reverse order, so both sides end as they began.
class Merger {
 public:
  explicit Merger(std::stop_token stop) : stop_(stop) {}

  base::Status Run(int srcParent, const std::string& srcName, int dstParent, const std::string& dstName) {
    Fd src = openFolderNoFollow(srcParent, srcName.c_str());
    if (!src.Valid()) return base::FailErrno("open " + srcName);
    Fd dst = openFolderNoFollow(dstParent, dstName.c_str());
    if (!dst.Valid()) return base::FailErrno("open " + dstName);
    auto srcInfo = lstatAt(srcParent, srcName);
    if (!srcInfo) return std::unexpected(srcInfo.error());
    srcTop_ = std::move(src);
    dstTop_ = Fd(sys::openat(dst.Get(), ".", kFolderFlags));
    if (!dstTop_.Valid()) return base::FailErrno("open " + dstName);
    auto merged = contents(srcName, std::move(dst));
    if (merged) merged = setTimesAt(dstParent, dstName, srcInfo->modified, srcInfo->modified);
    if (!merged) undo();
    return merged;
  }

 private:
  enum class Step { Moved, Traded };
  struct Done {
    Step step;
    std::string rel;  // the entry's path below both merged folders
  };

  std::stop_token stop_;
  Fd srcTop_, dstTop_;
  std::vector<Done> done_;
  // The name an incoming entry has in the destination folder while it trades places.
  const std::string aside_ = TempName(kRestorePrefix);

  // Trades the non-folders srcFd/name and dstFd/name: the source's goes in under the aside
  // name, the destination's takes its place in the source, then the aside name becomes name.
  // A failed step is taken back.
  base::Status trade(int srcFd, const std::string& name, int dstFd) {
    BASE_TRY(renameFresh(srcFd, name, dstFd, aside_));
    if (auto out = renameFresh(dstFd, name, srcFd, name); !out) {
      (void)renameFresh(dstFd, aside_, srcFd, name);
      return out;
    }
    if (auto in = renameFresh(dstFd, aside_, dstFd, name); !in) {
      (void)renameFresh(srcFd, name, dstFd, name);
      (void)renameFresh(dstFd, aside_, srcFd, name);
      return in;
    }
    return {};
  }

  base::Status contents(const std::string& name, Fd dst) {
    DirChain to;
    to.Start(std::move(dst));
    std::vector<base::Time> times;  // modification times of the source folders entered
    base::Status failed;
    auto enter = [&](const WalkItem& it) {
      const std::string n(it.name);
      auto there = lstatAt(to.Top(), n);
      if (!there && !there.error().Is(base::ErrKind::NotFound)) {
        failed = std::unexpected(there.error());
        return WalkStep::Stop;
      }
      const bool folder = it.kind == Kind::Folder;
      if (!there) {
        failed = renameFresh(it.ParentFd(), n, to.Top(), n);
        if (failed) done_.push_back({Step::Moved, std::string(it.rel)});
        return failed ? WalkStep::SkipFolder : WalkStep::Stop;
      }
      if (folder != there->IsFolder()) {
        failed = base::FailSys(folder ? ENOTDIR : EISDIR, "restore " + n + " onto what is in place");
        return WalkStep::Stop;
      }
      if (!folder) {
        failed = trade(it.ParentFd(), n, to.Top());
        if (failed) done_.push_back({Step::Traded, std::string(it.rel)});
        return failed ? WalkStep::Continue : WalkStep::Stop;
      }
      auto info = it.Lstat();
      if (it.openError != 0 || !info) {
        failed = it.openError != 0 ? base::FailSys(it.openError, "open " + n) : std::unexpected(info.error());
        return WalkStep::Stop;
      }
      Fd sub = openFolderNoFollow(to.Top(), n.c_str());
      if (!sub.Valid()) {
        failed = base::FailErrno("open " + n);
        return WalkStep::Stop;
      }
      to.Push(n, std::move(sub));
      times.push_back(info->modified);
      return WalkStep::Continue;
    };
    auto leave = [&](const WalkItem& it) { return leaveMirrored(to, times, it, failed, "restored", name); };
    const WalkResult walked = walkFd(srcTop_.Get(), WalkOptions{.allKinds = true, .stop = stop_}, enter, leave);
    if (!failed) return failed;
    if (walked.cancelled) return std::unexpected(stopped("restoring", name));
    if (walked.lost) return std::unexpected(lostPart("restored", name));
    return {};
  }

  // The folder that holds rel below top, each component opened without following a link.
  static Fd parentOf(int top, std::string_view rel) {
    Fd cur(sys::openat(top, ".", kFolderFlags));
    for (auto slash = rel.find('/'); cur.Valid() && slash != std::string_view::npos; slash = rel.find('/')) {
      cur = openFolderNoFollow(cur.Get(), std::string(rel.substr(0, slash)).c_str());
      rel.remove_prefix(slash + 1);
    }
    return cur;
  }

  // Takes every recorded step back, newest first. A step that cannot be taken back leaves
  // its entry where it is, whole, and the others go on.
  void undo() {
    for (auto d = done_.rbegin(); d != done_.rend(); ++d) {
      Fd src = parentOf(srcTop_.Get(), d->rel);
      Fd dst = parentOf(dstTop_.Get(), d->rel);
      if (!src.Valid() || !dst.Valid()) continue;
      const auto slash = d->rel.rfind('/');
      const std::string name = slash == std::string::npos ? d->rel : d->rel.substr(slash + 1);
      if (d->step == Step::Moved) (void)renameFresh(dst.Get(), name, src.Get(), name);
      else (void)trade(src.Get(), name, dst.Get());
    }
    done_.clear();
  }
};

}  // namespace

WalkResult WalkTree(const Dir& start, const WalkOptions& options, const WalkItemFn& enter, const WalkItemFn& leave) {
  if (options.keepOut || !start.Keeps()) return walkFd(start.FdNum(), options, enter, leave);
  WalkOptions own = options;
  own.keepOut = start.Keeps();
  return walkFd(start.FdNum(), own, enter, leave);
}

std::size_t WalkersPerWalk() { return std::min<std::size_t>(kWalkersPerWalk, platform::usableCores()); }

WalkResult WalkShared(const Dir& start, const WalkOptions& options, std::size_t walkers, WalkPart& top) {
  WalkOptions opt = options;
  if (!opt.keepOut) opt.keepOut = start.Keeps();
  walkers = std::clamp<std::size_t>(walkers, 1, kWalkersPerWalk);
  struct Task {
    Fd fd;
    std::string rel;
    std::size_t depth = 0;
    WalkPart* part = nullptr;
  };
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Task> waiting;
  std::size_t busy = 0;
  WalkResult total;
  // Walkers waiting for work, less the tasks already waiting for them; a walker hands out its
  // next folder only while this is above zero.
  std::atomic<long> hungry{0};
  auto recount = [&] {
    hungry.store(static_cast<long>(walkers - busy) - static_cast<long>(waiting.size()), std::memory_order_relaxed);
  };
  Fd first(sys::openat(start.FdNum(), ".", kFolderFlags));
  if (!first.Valid()) {
    total.lost = true;
    top.Ended(total);
    return total;
  }
  waiting.push_back(Task{std::move(first), "", 0, &top});
  recount();

  auto walkTask = [&](Task& t) {
    WalkOptions own = opt;
    own.hideAtTop = opt.hideAtTop && t.depth == 0;
    std::string rel;
    auto enter = [&](const WalkItem& it) {
      WalkItem at = it;
      if (t.depth > 0) {
        rel.assign(t.rel).append("/").append(it.rel);
        at.rel = rel;
        at.depth += t.depth;
      }
      const WalkStep step = t.part->Enter(at);
      if (step != WalkStep::Continue || it.kind != Kind::Folder || it.openError != 0 ||
          hungry.load(std::memory_order_relaxed) <= 0) {
        return step;
      }
      Fd sub = openFolderNoFollow(it.ParentFd(), std::string(it.name).c_str());
      if (!sub.Valid()) return step;
      WalkPart* part = t.part->Hand(at);
      if (!part) return step;
      {
        std::lock_guard lock(mu);
        waiting.push_back(Task{std::move(sub), std::string(at.rel), at.depth, part});
        recount();
      }
      wake.notify_one();
      return WalkStep::SkipFolder;
    };
    const WalkResult walked = walkFd(t.fd.Get(), own, enter);
    t.part->Ended(walked);
    return walked;
  };
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !waiting.empty() || busy == 0; });
      if (waiting.empty()) break;  // nothing waits and nobody can hand out more
      Task t = std::move(waiting.front());
      waiting.pop_front();
      ++busy;
      recount();
      lock.unlock();
      WalkResult walked;
      // Nothing thrown leaves a walker's thread: the part counts as cut short and lost.
      try {
        walked = walkTask(t);
      } catch (...) {
        walked = WalkResult{.stopped = true, .lost = true};
        try {
          t.part->Ended(walked);
        } catch (...) {}
      }
      t.fd = Fd();
      lock.lock();
      --busy;
      recount();
      total.stopped |= walked.stopped;
      total.cancelled |= walked.cancelled;
      total.lost |= walked.lost;
      if (busy == 0 && waiting.empty()) wake.notify_all();
    }
    wake.notify_all();
  };
  std::vector<std::thread> helpers;
  helpers.reserve(walkers - 1);
  for (std::size_t i = 1; i < walkers; ++i) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  return total;
}

void Walk(const Dir& start, const WalkFn& fn) {
  WalkTree(start, WalkOptions{}, [&fn](const WalkItem& it) {
    auto info = it.Lstat();
    if (!info || !(info->IsFolder() || info->IsRegular())) return WalkStep::SkipFolder;
    return fn(WalkEntry{it.rel, it.name, *info});
  });
}

base::Status RemoveTree(const Dir& dir, std::string_view name, std::stop_token stop) {
  BASE_TRY(dir.Guard(name));
  Removal r{.stop = stop};
  return removeAt(dir.FdNum(), std::string(name), r);
}

base::Status RemoveAway(const Dir& dir, std::string_view name, std::stop_token stop) {
  BASE_TRY(checkName(name));
  const std::string aside = TempName(kAsidePrefix);
  if (auto renamed = Rename(dir, name, dir, aside, RenameMode::NoReplace); !renamed) {
    return renamed.error().Is(base::ErrKind::NotFound) ? base::Status() : renamed;
  }
  Removal r{.stop = stop};
  (void)removeFirmly(dir.FdNum(), aside, r);
  return {};
}

int RemoveStaleTemps(const Dir& dir, base::Time since) {
  auto names = dir.Names();
  if (!names) return 0;
  int removed = 0;
  for (const auto& n : *names) {
    // Judged by the last change of the entry itself (ctime), which no copy sets back, unlike
    // the modification time a copy gives its folder from the source.
    struct stat st;
    if (!IsTempName(n) || sys::fstatat(dir.FdNum(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const struct timespec changed = platform::changedSpec(st);
    if (base::ClampedTime(changed.tv_sec, changed.tv_nsec) >= since) continue;
    if (RemoveTree(dir, n)) ++removed;
  }
  return removed;
}

base::Status CopyTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName, CopyCount* count,
                      const CopyOptions& options) {
  // A folder that holds a kept-out one may be copied: the copy leaves that one out.
  if (auto seen = from.Lstat(name); !seen && seen.error().Is(base::ErrKind::NotFound)) {
    return std::unexpected(seen.error());
  }
  BASE_TRY(to.Guard(toName));
  Copier c;
  c.opt = options;
  c.keepOut = from.Keeps();
  auto r = c.tree(from.FdNum(), std::string(name), to.FdNum(), std::string(toName));
  if (count) *count = c.count;
  return r;
}

namespace {

// The part of a move that copies, once a rename found the two folders on different volumes:
// to/toName is made as a copy, then place (when given) puts it where it belongs, and only then
// is the source removed. A source the process could not remove is refused before anything is
// copied; if the copy or place fails, or the source cannot be removed while still whole, the
// copy goes again (unless something had its name before) and the source stays as it was.
base::Status copyAcross(const Dir& from, const std::string& name, const Dir& to, std::string_view toName,
                        const std::function<base::Status()>& place, std::stop_token stop) {
  // A folder copied into its own tree and then removed would take the copy with it.
  if (auto info = from.Lstat(name); info && info->IsFolder() && Within(Join(from.Real(), name), to.Real())) {
    return base::Fail("cannot move " + name + " inside itself", base::ErrKind::BadRequest);
  }
  BASE_TRY(removable(from.FdNum(), name));
  const bool existed = to.Lstat(toName).has_value();
  CopyCount count;
  auto copied = CopyTree(from, name, to, toName, &count, CopyOptions{.links = true, .stop = stop});
  if (copied && place) copied = place();
  if (!copied) {
    if (!existed) (void)RemoveTree(to, toName);
    return copied;
  }
  // Only what the copy skipped stays: entries of other kinds, and the folders holding them.
  Removal source{.keepOther = count.skipped > 0, .stop = stop};
  auto removed = removeFirmly(from.FdNum(), name, source);
  // A source that lost part of its contents already has them only in the copy, which stays.
  if (!removed && source.removed == 0 && !existed && !place) (void)RemoveTree(to, toName);
  return removed;
}

}  // namespace

base::Status MoveTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      std::stop_token stop) {
  BASE_TRY(from.Guard(name));
  BASE_TRY(to.Guard(toName));
  auto renamed = Rename(from, name, to, toName, RenameMode::Replace);
  if (renamed || renamed.error().code != EXDEV) return renamed;
  return copyAcross(from, std::string(name), to, toName, {}, stop);
}

base::Status MoveStaged(const Dir& from, std::string_view name, const Dir& to, std::string_view staged,
                        const std::function<base::Status()>& place, std::stop_token stop) {
  BASE_TRY(from.Guard(name));
  auto renamed = Rename(from, name, to, staged, RenameMode::NoReplace);
  if (!renamed) {
    if (renamed.error().code != EXDEV) return renamed;
    return copyAcross(from, std::string(name), to, staged, place, stop);
  }
  auto placed = place();
  if (!placed) (void)Rename(to, staged, from, name, RenameMode::NoReplace);
  return placed;
}

base::Status PutInPlace(const Dir& dir, std::string_view staged, std::string_view name, std::stop_token stop) {
  BASE_TRY(checkName(staged));
  BASE_TRY(checkName(name));
  const std::string st(staged), n(name);
  auto there = lstatAt(dir.FdNum(), n);
  if (!there) {
    if (!there.error().Is(base::ErrKind::NotFound)) return std::unexpected(there.error());
    return Rename(dir, staged, dir, name, RenameMode::NoReplace);
  }
  if (sys::renameExchange(dir.FdNum(), st.c_str(), dir.FdNum(), n.c_str()) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return base::FailSys(err, "replace " + n);
    // A volume that cannot trade names: the old item steps aside under a hidden name first,
    // and comes back if the new one cannot take its place.
    const std::string aside = TempName(kAsidePrefix);
    BASE_TRY(Rename(dir, name, dir, aside, RenameMode::NoReplace));
    if (auto in = Rename(dir, staged, dir, name, RenameMode::NoReplace); !in) {
      (void)Rename(dir, aside, dir, name, RenameMode::NoReplace);
      return in;
    }
    Removal old{.stop = stop};
    (void)removeFirmly(dir.FdNum(), aside, old);
    return {};
  }
  // The new item is in place; the old one, now under the staged name, goes. What of it cannot
  // be removed keeps a temporary name, which is never shown and is cleared later.
  Removal old{.stop = stop};
  (void)removeFirmly(dir.FdNum(), st, old);
  return {};
}

}  // namespace paths

namespace paths {

base::Status MoveOnto(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      std::stop_token stop) {
  BASE_TRY(checkName(name));
  BASE_TRY(checkName(toName));
  BASE_TRY(from.Guard(name));
  BASE_TRY(to.Guard(toName));
  const std::string n(name), tn(toName);
  auto item = lstatAt(from.FdNum(), n);
  BASE_TRY(item);
  auto there = lstatAt(to.FdNum(), tn);
  if (!there) {
    if (!there.error().Is(base::ErrKind::NotFound)) return std::unexpected(there.error());
    return MoveTree(from, name, to, toName, stop);  // nothing in place to keep
  }
  if (item->IsFolder() != there->IsFolder()) {
    return base::FailSys(item->IsFolder() ? ENOTDIR : EISDIR, "restore " + n + " onto what is in place");
  }
  // Another volume: the item is copied next to what is in place under a hidden name, which then
  // replaces it in one rename or merges into it by renames; the item leaves the bin last.
  auto staged = [&](auto&& placeStaged) -> base::Status {
    const std::string stage = TempName(kRestorePrefix);
    BASE_TRY(removable(from.FdNum(), n));
    CopyCount count;
    auto placed = CopyTree(from, name, to, stage, &count, CopyOptions{.links = true, .stop = stop});
    if (placed) placed = placeStaged(stage);
    if (auto cleared = RemoveTree(to, stage); placed && !cleared) placed = cleared;
    BASE_TRY(placed);
    Removal source{.keepOther = count.skipped > 0, .stop = stop};
    return removeFirmly(from.FdNum(), n, source);
  };
  if (!item->IsFolder()) {
    auto renamed = Rename(from, name, to, toName, RenameMode::Replace);
    if (renamed || renamed.error().code != EXDEV) return renamed;
    return staged([&](const std::string& stage) { return Rename(to, stage, to, toName, RenameMode::Replace); });
  }
  auto merged = Merger(stop).Run(from.FdNum(), n, to.FdNum(), tn);
  if (merged) {
    // The merge is complete: what the item replaced goes, and a remnant that cannot go stays
    // where it was (the bin) rather than undo a finished restore.
    Removal replaced{.stop = stop};
    (void)removeFirmly(from.FdNum(), n, replaced);
    return {};
  }
  if (merged.error().code != EXDEV) return merged;
  return staged([&](const std::string& stage) { return Merger(stop).Run(to.FdNum(), stage, to.FdNum(), tn); });
}

}  // namespace paths
