// The one tree walker: each folder's entries in name order, the walk on one thread, and a walk
// shared between threads.
#include "paths/tree.h"

#include <dirent.h>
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/tree_parts.h"

namespace paths {

namespace {

// Every entry of a listed folder but "." and "..", sorted by byte order, packed into one buffer
// so a folder of many entries costs little more than its names: each entry is its type byte
// as the listing gives it (DT_UNKNOWN where the file system does not say), its name and a
// zero byte, and at holds where each entry starts, in name order.
class Listing {
 public:
  std::size_t size() const { return at_.size(); }
  unsigned char type(std::size_t i) const { return static_cast<unsigned char>(bytes_[at_[i]]); }
  const char* name(std::size_t i) const { return bytes_.data() + at_[i] + 1; }

  // Why a read ended early.
  enum class Cut { None, Unreadable, Stopped, Late };

  // Lists the open folder fd; Unreadable when it could not be read whole, Stopped or Late when
  // options asked to end meanwhile.
  Cut read(int fd, const WalkOptions& options) {
    const bool whole = readEntries(fd, options);
    if (cut_ == Cut::None && !whole) cut_ = Cut::Unreadable;
    return cut_;
  }

 private:
  // Entries read between two looks at the stop token and the late callback.
  static constexpr std::size_t kCheckEvery = 4096;
  // Offsets are 32 bits wide.
  static constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max() - 1024;

  bool readEntries(int fd, const WalkOptions& options) {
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

  WalkResult run(int startFd) {
    WalkResult res;
    Fd start(sys::openat(startFd, ".", kFolderFlags));
    res.lost = true;  // until the start is open and listed
    if (!start.Valid()) return res;
    std::vector<Frame> frames(1);
    switch (frames[0].names.read(start.Get(), opt_)) {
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
        child = OpenFolderNoFollow(item.parentFd_, cname);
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
      switch (next.names.read(child.Get(), opt_)) {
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

WalkResult WalkFd(int startFd, const WalkOptions& opt, const WalkItemFn& enter, const WalkItemFn& leave) {
  return Walker(opt, enter, leave).run(startFd);
}

WalkResult WalkTree(const Dir& start, const WalkOptions& options, const WalkItemFn& enter, const WalkItemFn& leave) {
  if (options.keepOut || !start.Keeps()) return WalkFd(start.FdNum(), options, enter, leave);
  WalkOptions own = options;
  own.keepOut = start.Keeps();
  return WalkFd(start.FdNum(), own, enter, leave);
}

std::size_t WalkersPerWalk() { return std::min<std::size_t>(kWalkersPerWalk, platform::usableCores()); }

namespace {

// One walk shared between walkers: folders waiting to be walked, each with the part that takes
// its entries, and the walkers that take them in turn until none waits and none is busy.
class SharedWalk {
 public:
  SharedWalk(const WalkOptions& opt, std::size_t walkers) : opt_(opt), walkers_(walkers) {}

  WalkResult run(Fd first, WalkPart& top) {
    waiting_.push_back(Task{std::move(first), "", 0, &top});
    recount();
    std::vector<std::thread> helpers;
    helpers.reserve(walkers_ - 1);
    for (std::size_t i = 1; i < walkers_; ++i) helpers.emplace_back([this] { work(); });
    work();
    for (auto& h : helpers) h.join();
    return total_;
  }

 private:
  struct Task {
    Fd fd;
    std::string rel;
    std::size_t depth = 0;
    WalkPart* part = nullptr;
  };

  // Called with mu_ held.
  void recount() {
    hungry_.store(static_cast<long>(walkers_ - busy_) - static_cast<long>(waiting_.size()), std::memory_order_relaxed);
  }

  // One walker: takes waiting folders until nothing waits and nobody can hand out more.
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !waiting_.empty() || busy_ == 0; });
      if (waiting_.empty()) break;  // nothing waits and nobody can hand out more
      Task t = std::move(waiting_.front());
      waiting_.pop_front();
      ++busy_;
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
      --busy_;
      recount();
      total_.stopped |= walked.stopped;
      total_.cancelled |= walked.cancelled;
      total_.lost |= walked.lost;
      if (busy_ == 0 && waiting_.empty()) wake_.notify_all();
    }
    wake_.notify_all();
  }

  // Walks the folder of t into its part, handing a subfolder out while a walker waits for work.
  WalkResult walkTask(Task& t) {
    WalkOptions own = opt_;
    own.hideAtTop = opt_.hideAtTop && t.depth == 0;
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
          hungry_.load(std::memory_order_relaxed) <= 0) {
        return step;
      }
      return handOut(t, it, at) ? WalkStep::SkipFolder : step;
    };
    const WalkResult walked = WalkFd(t.fd.Get(), own, enter);
    t.part->Ended(walked);
    return walked;
  }

  // Gives the folder it (entered as at) to the walkers that wait, when it opens and the part
  // hands out a part for it.
  bool handOut(Task& t, const WalkItem& it, const WalkItem& at) {
    Fd sub = OpenFolderNoFollow(it.ParentFd(), std::string(it.name).c_str());
    if (!sub.Valid()) return false;
    WalkPart* part = t.part->Hand(at);
    if (!part) return false;
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(Task{std::move(sub), std::string(at.rel), at.depth, part});
      recount();
    }
    wake_.notify_one();
    return true;
  }

  const WalkOptions& opt_;
  const std::size_t walkers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> waiting_;
  std::size_t busy_ = 0;
  WalkResult total_;
  // Walkers waiting for work, less the tasks already waiting for them; a walker hands out its
  // next folder only while this is above zero.
  std::atomic<long> hungry_{0};
};

}  // namespace

WalkResult WalkShared(const Dir& start, const WalkOptions& options, std::size_t walkers, WalkPart& top) {
  WalkOptions opt = options;
  if (!opt.keepOut) opt.keepOut = start.Keeps();
  Fd first(sys::openat(start.FdNum(), ".", kFolderFlags));
  if (!first.Valid()) {
    WalkResult lost;
    lost.lost = true;
    top.Ended(lost);
    return lost;
  }
  return SharedWalk(opt, std::clamp<std::size_t>(walkers, 1, kWalkersPerWalk)).run(std::move(first), top);
}

void Walk(const Dir& start, const WalkFn& fn) {
  WalkTree(start, WalkOptions{}, [&fn](const WalkItem& it) {
    auto info = it.Lstat();
    if (!info || !(info->IsFolder() || info->IsRegular())) return WalkStep::SkipFolder;
    return fn(WalkEntry{it.rel, it.name, *info});
  });
}

}  // namespace paths
