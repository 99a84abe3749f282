// Copying a tree: files, folders and (when asked) links, with their times and modes, never
// into itself.
#include "paths/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "paths/platform.h"
#include "paths/tree_parts.h"

namespace paths {

// For a walk that builds or fills a destination tree alongside its source: climbs the
// destination chain back out of a folder whose contents are done, and gives that folder the
// source folder's modification time (the last of times), as a copy does.
WalkStep LeaveMirrored(DirChain& to, std::vector<base::Time>& times, const WalkItem& it, base::Status& failed,
                       std::string_view what, std::string_view name) {
  if (!to.Pop()) {
    failed = std::unexpected(LostPartError(what, name));
    return WalkStep::Stop;
  }
  failed = setTimesAt(to.Top(), std::string(it.name), times.back(), times.back());
  times.pop_back();
  return failed ? WalkStep::Continue : WalkStep::Stop;
}

namespace {

struct Copier {
  CopyOptions opt;
  const KeepOut* keepOut = nullptr;  // the source's kept-out folders, left out of the copy
  CopyCount count;
  std::set<std::pair<std::uint64_t, std::uint64_t>> made;  // folders this copy created
  std::vector<char> buffer;

  base::Status file(int fromFd, const std::string& name, int toFd, const std::string& toName) {
    // Located without opening, so a pipe, socket or device swapped in is never opened.
    BASE_ASSIGN_OR_RETURN(auto located, platform::openLocate(fromFd, name.c_str(), O_NOFOLLOW));
    struct stat st;
    if (::fstat(located.Get(), &st) != 0) return base::FailErrno("open " + name);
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
    auto src = platform::reopenForReading(located);
    BASE_TRY(src);
    (void)located.Close();
    auto dst = createAt(toFd, toName, (st.st_mode & 0777) | S_IWUSR, false);
    BASE_TRY(dst);
    if (auto copied = platform::copyBytes(src->Get(), dst->Get(), buffer); !copied) {
      return std::unexpected(copied.error().Wrap("copy " + name));
    }
    BASE_TRY(dst->Close());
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
    Fd dst = OpenFolderNoFollow(toFd, toName.c_str());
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
    auto leave = [&](const WalkItem& it) { return LeaveMirrored(to, times, it, failed, "copied", name); };
    WalkOptions wo{.hideAtTop = false, .allKinds = true, .stop = opt.stop, .keepOut = keepOut};
    const WalkResult walked = WalkFd(src, wo, enter, leave);
    BASE_TRY(failed);
    if (walked.cancelled) return std::unexpected(StoppedError("copying", name));
    if (walked.lost) return std::unexpected(LostPartError("copied", name));
    return {};
  }

  base::Status tree(int fromFd, const std::string& name, int toFd, const std::string& toName) {
    BASE_TRY(checkName(name));
    BASE_TRY(checkName(toName));
    BASE_ASSIGN_OR_RETURN(auto info, lstatAt(fromFd, name));
    if (info.IsRegular()) return file(fromFd, name, toFd, toName);
    if (info.IsLink()) return link(fromFd, name, toFd, toName);
    if (!info.IsFolder()) {
      ++count.skipped;
      return {};
    }
    Fd src = OpenFolderNoFollow(fromFd, name.c_str());
    if (!src.Valid()) {
      const int code = errno;
      if (code == ELOOP || code == ENOTDIR) {  // swapped since it was examined
        ++count.skipped;
        return {};
      }
      return base::FailSys(code, "open " + name);
    }
    auto dst = folder(toFd, toName);
    BASE_TRY(dst);
    BASE_TRY(contents(src.Get(), name, std::move(*dst)));
    return setTimesAt(toFd, toName, info.modified, info.modified);
  }
};

}  // namespace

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

}  // namespace paths
