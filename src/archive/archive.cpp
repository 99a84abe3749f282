#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

#include "archive/fiber.h"
#include "archive/format.h"
#include "paths/sys.h"
#include "paths/tree.h"

namespace archive {

namespace {

// The pieces of file contents and headers the reader is offered, filled before each pause; the
// first is smaller, so the reply starts at once.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::size_t kFirstPiece = 16 * 1024;
// The walk's own stack. Only the pages it touches cost memory.
constexpr std::size_t kStackBytes = 512 * 1024;
// In a tar, a file's contents need no pass through memory: from this size they go out as a
// region of the open file.
constexpr std::int64_t kSendRegion = 64 * 1024;

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

struct Producer::Impl {
  Impl(paths::Root r, std::vector<Item> i, Format f)
      : root(std::move(r)),
        items(std::move(i)),
        format(f),
        out(std::make_unique<char[]>(kPieceBytes)),
        fiber([this](Fiber&) { run(); }, kStackBytes) {}

  paths::Root root;
  std::vector<Item> items;
  Format format;
  std::unique_ptr<char[]> out;
  std::size_t used = 0;
  std::size_t cap = kFirstPiece;  // where the buffer's piece ends
  Piece offered;                 // what the fiber offers while it is paused
  // End once the archive is complete; until then, and when it cannot be, Failed.
  Piece final = failed(base::Error::Make("the archive was not completed"));
  bool leaving = false;          // the owner goes away: every pause returns false
  std::stop_source stop;
  ZipDirectory zip;
  std::uint64_t written = 0;     // bytes of the archive produced so far
  std::string head;              // one entry's header, as it is made
  Fiber fiber;                   // last: it runs on everything above

  void run() {
    if (leaving) return;  // never asked for a piece: nothing is read
    try {
      if (produce()) final = Piece{};
    } catch (const std::exception& e) {
      final = failed(base::Error::Make(std::string("archive: ") + e.what()));
    } catch (...) {
      final = failed(base::Error::Make("archive: unknown exception"));
    }
  }

  bool produce() {
    for (const Item& item : items) {
      if (!putItem(item)) return false;
    }
    if (format == Format::Zip) {
      head.clear();
      if (!zip.Finish(written, [this](std::string_view b) { return emit(b); })) return false;
    } else {
      head.assign(2 * kTarBlock, '\0');
      if (!emit(head)) return false;
    }
    return flush();
  }

  static Piece failed(base::Error e) {
    Piece p;
    p.kind = Piece::Kind::Failed;
    p.error = std::move(e);
    return p;
  }
  bool fail(std::string_view where, const base::Error& e) {
    final = failed(e.Wrap(where));
    return false;
  }

  // Offers p to the reader; false when the reader is gone.
  bool offer(Piece p) {
    offered = std::move(p);
    fiber.Pause();
    return !leaving;
  }
  // Offers what the buffer holds.
  bool flush() {
    if (used == 0) return !leaving;
    Piece p;
    p.kind = Piece::Kind::Bytes;
    p.bytes = std::string_view(out.get(), used);
    const bool on = offer(std::move(p));
    used = 0;
    cap = kPieceBytes;
    return on;
  }
  bool emit(std::string_view b) {
    written += b.size();
    while (!b.empty()) {
      const std::size_t n = std::min(b.size(), cap - used);
      std::memcpy(out.get() + used, b.data(), n);
      used += n;
      b.remove_prefix(n);
      if (used >= cap && !flush()) return false;
    }
    return true;
  }

  bool putItem(const Item& item) {
    auto info = paths::Stat(root, item.rel);
    if (!info) return fail(item.name, info.error());
    if (info->IsFolder()) {
      auto dir = paths::OpenDir(root, item.rel);
      if (!dir) return fail(item.name, dir.error());
      return putFolder(item.name, *info) && putTree(*dir, item.name, item.rel.empty());
    }
    if (!info->IsRegular()) return true;  // pipes and the like stay out, as in a copy
    auto file = paths::OpenRead(root, item.rel);
    if (!file) return fail(item.name, file.error());
    return putFile(item.name, file->fd.Get(), file->info);
  }

  bool putTree(const paths::Dir& dir, const std::string& prefix, bool sharedTop) {
    paths::WalkOptions opt{.hideAtTop = sharedTop, .hideTemp = true, .allKinds = false, .stop = stop.get_token()};
    std::string name;
    bool ok = true;
    auto enter = [&](const paths::WalkItem& w) {
      name.assign(prefix);
      name += '/';
      name += w.rel;
      auto info = w.Lstat();
      if (!info) {
        if (info.error().Is(base::ErrKind::NotFound)) return paths::WalkStep::SkipFolder;  // gone meanwhile
        ok = fail(name, info.error());
        return paths::WalkStep::Stop;
      }
      if (w.kind == paths::Kind::Folder) {
        // Gone, or swapped for a link or a file, since it was listed: as if never there.
        if (w.openError == ENOENT || w.openError == ELOOP || w.openError == ENOTDIR) {
          return paths::WalkStep::SkipFolder;
        }
        if (w.openError != 0) {
          ok = fail(name, base::Error::Sys(w.openError, "open folder"));
          return paths::WalkStep::Stop;
        }
        ok = putFolder(name, *info);
        return ok ? paths::WalkStep::Continue : paths::WalkStep::Stop;
      }
      const std::string own(w.name);
      paths::Fd fd(paths::sys::openat(w.ParentFd(), own.c_str(), kReadFlags));
      if (!fd.Valid()) {
        if (errno == ENOENT || errno == ELOOP) return paths::WalkStep::Continue;  // gone, or now a link
        ok = fail(name, base::Error::Sys(errno, "open"));
        return paths::WalkStep::Stop;
      }
      struct stat st;
      if (::fstat(fd.Get(), &st) != 0) {
        ok = fail(name, base::Error::Sys(errno, "examine"));
        return paths::WalkStep::Stop;
      }
      // Swapped for a pipe or the like since it was listed: left out, as those always are.
      if (!S_ISREG(st.st_mode)) return paths::WalkStep::Continue;
      paths::Info now = *info;
      now.size = static_cast<std::int64_t>(st.st_size);
      ok = putFile(name, fd.Get(), now);
      return ok ? paths::WalkStep::Continue : paths::WalkStep::Stop;
    };
    const paths::WalkResult res = paths::WalkTree(dir, opt, enter);
    if (!ok || leaving) return false;
    if (res.cancelled || res.stopped) return false;
    if (res.lost) return fail(prefix, base::Error::Make("part of the folder could not be read"));
    return true;
  }

  bool putFolder(const std::string& name, const paths::Info& info) {
    head.clear();
    if (format == Format::Zip) {
      if (!zip.FolderHeader(head, name, info, written)) return fail(name, base::Error::Make("name too long"));
    } else {
      TarHeader(head, name, info, 0);
    }
    return emit(head);
  }

  bool putFile(const std::string& name, int fd, const paths::Info& info) {
    head.clear();
    if (format == Format::Tar) {
      TarHeader(head, name, info, info.size);
      if (!emit(head)) return false;
      return tarContents(name, fd, info.size);
    }
    auto entry = zip.FileHeader(head, name, info, written);
    if (!entry) return fail(name, base::Error::Make("name too long"));
    if (!emit(head)) return false;
    // Never more than the size it had when opened, which decided the entry's form; a file
    // that shrank meanwhile is what is there.
    std::int64_t left = info.size;
    std::uint32_t crc = 0;
    std::uint64_t got = 0;
    while (left > 0) {
      const std::size_t want = std::min<std::size_t>(cap - used, static_cast<std::size_t>(left));
      const ssize_t n = paths::sys::read(fd, out.get() + used, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(name, base::Error::Sys(errno, "read"));
      if (n == 0) break;
      crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, out.get() + used, static_cast<std::size_t>(n)));
      used += static_cast<std::size_t>(n);
      written += static_cast<std::uint64_t>(n);
      got += static_cast<std::uint64_t>(n);
      left -= n;
      if (used >= cap && !flush()) return false;
    }
    head.clear();
    zip.FileDone(head, *entry, crc, got);
    return emit(head);
  }

  bool tarContents(const std::string& name, int fd, std::int64_t size) {
    const std::size_t pad = static_cast<std::size_t>((kTarBlock - size % kTarBlock) % kTarBlock);
    if (size >= kSendRegion) {
      if (!flush()) return false;
      Piece p;
      p.kind = Piece::Kind::File;
      p.fd = fd;
      p.length = size;
      written += static_cast<std::uint64_t>(size);
      if (!offer(std::move(p))) return false;
    } else {
      std::int64_t left = size;
      while (left > 0) {
        if (used >= cap && !flush()) return false;
        const std::size_t want = std::min<std::size_t>(cap - used, static_cast<std::size_t>(left));
        const ssize_t n = paths::sys::read(fd, out.get() + used, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(name, base::Error::Sys(errno, "read"));
        // The header holds the size: a file that shrank cannot be completed.
        if (n == 0) return fail(name, base::Error::Make("the file shrank while it was read"));
        used += static_cast<std::size_t>(n);
        written += static_cast<std::uint64_t>(n);
        left -= n;
      }
    }
    head.assign(pad, '\0');
    return emit(head);
  }
};

Producer::Producer(paths::Root root, std::vector<Item> items, Format format)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(items), format)) {}

Producer::~Producer() {
  Impl& m = *impl_;
  m.leaving = true;
  m.stop.request_stop();
  while (!m.fiber.Ended()) m.fiber.Resume();
}

Piece Producer::Next() {
  Impl& m = *impl_;
  if (!m.fiber.Ended()) m.fiber.Resume();
  if (m.fiber.Ended()) return m.final;
  return m.offered;
}

}  // namespace archive
