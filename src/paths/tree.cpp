#include "paths/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "paths/paths.h"

namespace paths {

namespace {

// Bytes moved per read while copying a file.
constexpr std::size_t kCopyBuffer = 256 * 1024;

base::Error tooDeep(std::string_view name) {
  return base::Error::Make("the folder tree below " + std::string(name) + " is nested too deeply");
}

bool walkFolder(const Dir& dir, const std::string& prefix, int depth, const WalkFn& fn) {
  auto names = dir.Names();
  if (!names) return false;
  for (const auto& n : *names) {
    auto info = dir.Lstat(n);
    if (!info || !(info->IsFolder() || info->IsRegular())) continue;
    std::string rel = prefix.empty() ? n : prefix + "/" + n;
    WalkStep step = fn(WalkEntry{rel, n, *info});
    if (step == WalkStep::Stop) return true;
    if (!info->IsFolder() || step == WalkStep::SkipFolder || depth + 1 >= kMaxDepth) continue;
    auto sub = dir.SubNoFollow(n);
    if (!sub) continue;
    if (walkFolder(*sub, rel, depth + 1, fn)) return true;
  }
  return false;
}

// Removes dir/name and what it holds. With keepUncopied, links and entries of other kinds
// stay, and so do the folders that hold them; kept reports whether anything stayed.
base::Status removeAt(const Dir& dir, const std::string& name, int depth, bool keepUncopied, bool& kept) {
  auto info = dir.Lstat(name);
  if (!info) return info.error().Is(base::ErrKind::NotFound) ? base::Status() : std::unexpected(info.error());
  auto unlinkEntry = [&](int flags) -> base::Status {
    if (::unlinkat(dir.FdNum(), name.c_str(), flags) != 0 && errno != ENOENT) return base::FailErrno("remove " + name);
    return {};
  };
  if (!info->IsFolder()) {
    if (keepUncopied && !info->IsRegular()) {
      kept = true;
      return {};
    }
    return unlinkEntry(0);
  }
  if (depth >= kMaxDepth) return std::unexpected(tooDeep(name));
  auto sub = dir.SubNoFollow(name);
  if (!sub) {
    const int code = sub.error().code;
    if (code == ENOENT) return {};
    // Swapped for something that is not a folder since it was examined: remove that itself.
    if (code == ELOOP || code == ENOTDIR) {
      if (keepUncopied) {
        kept = true;
        return {};
      }
      return unlinkEntry(0);
    }
    return std::unexpected(sub.error());
  }
  auto names = sub->Names();
  if (!names) return std::unexpected(names.error());
  bool keptBelow = false;
  for (const auto& n : *names) {
    if (auto r = removeAt(*sub, n, depth + 1, keepUncopied, keptBelow); !r) return r;
  }
  if (keptBelow) {
    kept = true;
    return {};
  }
  return unlinkEntry(AT_REMOVEDIR);
}

struct Copier {
  CopyCount count;
  std::set<std::pair<std::uint64_t, std::uint64_t>> made;  // folders this copy created
  std::vector<char> buffer;

  base::Status file(const Dir& from, const std::string& name, const Dir& to, const std::string& toName,
                    const Info& info) {
    Fd src(::openat(from.FdNum(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!src.Valid()) return base::FailErrno("open " + name);
    struct stat st;
    if (::fstat(src.Get(), &st) != 0) return base::FailErrno("open " + name);
    if (!S_ISREG(st.st_mode)) {  // swapped since it was examined
      ++count.skipped;
      return {};
    }
    if (auto there = to.Lstat(toName); there && there->device == static_cast<std::uint64_t>(st.st_dev) &&
                                       there->inode == static_cast<std::uint64_t>(st.st_ino)) {
      return base::Fail("cannot copy " + name + " onto itself");
    }
    auto dst = to.Create(toName, (info.mode & 0777) | S_IWUSR, false);
    if (!dst) return std::unexpected(dst.error());
    if (buffer.empty()) buffer.resize(kCopyBuffer);
    for (;;) {
      ssize_t n = ::read(src.Get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::FailErrno("read " + name);
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(dst->Get(), buffer.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::FailErrno("write " + toName);
        }
        off += w;
      }
    }
    if (auto closed = dst->Close(); !closed) return closed;
    ++count.files;
    return to.SetTimes(toName, info.modified, info.modified);
  }

  base::Status tree(const Dir& from, const std::string& name, const Dir& to, const std::string& toName, int depth) {
    auto info = from.Lstat(name);
    if (!info) return std::unexpected(info.error());
    if (info->IsRegular()) return file(from, name, to, toName, *info);
    if (!info->IsFolder() || made.contains({info->device, info->inode})) {
      ++count.skipped;
      return {};
    }
    if (depth >= kMaxDepth) return std::unexpected(tooDeep(name));
    auto src = from.SubNoFollow(name);
    if (!src) {
      const int code = src.error().code;
      if (code == ELOOP || code == ENOTDIR) {  // swapped since it was examined
        ++count.skipped;
        return {};
      }
      return std::unexpected(src.error());
    }
    if (auto mk = to.Mkdir(toName, 0755); mk) {
      ++count.folders;
      if (auto self = to.Lstat(toName); self) made.insert({self->device, self->inode});
    } else if (!mk.error().Is(base::ErrKind::Exists)) {
      return mk;
    }
    auto dst = to.SubNoFollow(toName);
    if (!dst) return std::unexpected(dst.error());
    auto names = src->Names();
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (auto r = tree(*src, n, *dst, n, depth + 1); !r) return r;
    }
    return to.SetTimes(toName, info->modified, info->modified);
  }
};

}  // namespace

void Walk(const Dir& start, const WalkFn& fn) { walkFolder(start, std::string(), 0, fn); }

base::Status RemoveTree(const Dir& dir, std::string_view name) {
  bool kept = false;
  return removeAt(dir, std::string(name), 0, false, kept);
}

base::Status CopyTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName,
                      CopyCount* count) {
  Copier c;
  auto r = c.tree(from, std::string(name), to, std::string(toName), 0);
  if (count) *count = c.count;
  return r;
}

base::Status MoveTree(const Dir& from, std::string_view name, const Dir& to, std::string_view toName) {
  const bool existed = to.Lstat(toName).has_value();
  if (Rename(from, name, to, toName, RenameMode::Replace)) return {};
  // A folder copied into its own tree and then removed would take the copy with it.
  if (auto info = from.Lstat(name); info && info->IsFolder() && Within(Join(from.Real(), name), to.Real())) {
    return base::Fail("cannot move " + std::string(name) + " inside itself", base::ErrKind::BadRequest);
  }
  CopyCount count;
  if (auto copied = CopyTree(from, name, to, toName, &count); !copied) {
    if (!existed) (void)RemoveTree(to, toName);
    return copied;
  }
  bool kept = false;
  return removeAt(from, std::string(name), 0, count.skipped > 0, kept);
}

}  // namespace paths
