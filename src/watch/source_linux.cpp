// inotify: one instance for the process; a folder is watched through its held descriptor
// (/proc/self/fd/N), so the watch is on the very folder that was confirmed, not on a path
// that may since name another.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "paths/fd.h"
#include "watch/source.h"

namespace watch {
namespace {

// Everything that changes what a listing of the folder shows, and the folder's own end.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

class Inotify final : public Source {
 public:
  explicit Inotify(paths::Fd fd) : fd_(std::move(fd)) {}

  base::Result<int> Add(int dirfd) override {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", dirfd);
    int wd = ::inotify_add_watch(fd_.Get(), path, kMask);
    if (wd < 0) return base::FailErrno("inotify_add_watch");
    return wd;
  }

  void Remove(int watch) override { ::inotify_rm_watch(fd_.Get(), watch); }

  int Fd() const override { return fd_.Get(); }

  void Take(std::vector<Raw>& out) override {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more waits
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name = buf + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + ev.len;
        if (ev.mask & IN_Q_OVERFLOW) {
          out.push_back({-1, Raw::Kind::Overflow, {}});
        } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          // A moved folder keeps its watch in the kernel; it no longer stands where it was
          // watched, so it ends here too.
          if (ev.mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_.Get(), ev.wd);
          out.push_back({ev.wd, Raw::Kind::Gone, {}});
        } else {
          out.push_back({ev.wd, Raw::Kind::Item, ev.len ? std::string(name, strnlen(name, ev.len)) : std::string()});
        }
      }
    }
  }

 private:
  paths::Fd fd_;
};

}  // namespace

base::Result<std::unique_ptr<Source>> OpenSource() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::FailErrno("inotify_init1");
  return std::unique_ptr<Source>(new Inotify(paths::Fd(fd)));
}

size_t WatchBudget() {
  // A quarter of the user's watches, so the desktop's indexers and editors keep the rest.
  size_t limit = 8192;
  std::ifstream f("/proc/sys/fs/inotify/max_user_watches");
  if (size_t v = 0; f >> v && v > 0) limit = v;
  return std::max<size_t>(limit / 4, 16);
}

}  // namespace watch
