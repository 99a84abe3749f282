// kqueue: EVFILT_VNODE on a descriptor opened with O_EVTONLY for each watched folder, which
// keeps no volume from being ejected. A folder's NOTE_WRITE names no item, so every change is
// "reread the whole folder"; changes to a file's contents do not write its folder and are not
// seen.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "paths/fd.h"
#include "watch/source.h"

namespace watch {
namespace {

class Kqueue final : public Source {
 public:
  explicit Kqueue(paths::Fd kq) : kq_(std::move(kq)) {}

  base::Result<int> Add(int dirfd) override {
    struct stat st;
    if (::fstat(dirfd, &st) != 0) return base::FailErrno("fstat");
    auto key = std::pair(st.st_dev, st.st_ino);
    if (auto it = byId_.find(key); it != byId_.end()) return it->second;
    int fd = ::openat(dirfd, ".", O_EVTONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::FailErrno("open");
    paths::Fd held(fd);
    int watch = next_++;
    struct kevent ev;
    EV_SET(&ev, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0,
           reinterpret_cast<void*>(static_cast<intptr_t>(watch)));
    if (::kevent(kq_.Get(), &ev, 1, nullptr, 0, nullptr) != 0) return base::FailErrno("kevent");
    byId_[key] = watch;
    watches_[watch] = {std::move(held), key};
    return watch;
  }

  void Remove(int watch) override {
    auto it = watches_.find(watch);
    if (it == watches_.end()) return;
    byId_.erase(it->second.key);
    watches_.erase(it);  // closing the descriptor removes its filter
  }

  int Fd() const override { return kq_.Get(); }

  void Take(std::vector<Raw>& out) override {
    struct kevent evs[64];
    struct timespec none{};
    for (;;) {
      int n = ::kevent(kq_.Get(), nullptr, 0, evs, 64, &none);
      if (n <= 0) return;
      for (int i = 0; i < n; i++) {
        int watch = static_cast<int>(reinterpret_cast<intptr_t>(evs[i].udata));
        if (evs[i].fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)) {
          Remove(watch);
          out.push_back({watch, Raw::Kind::Gone, {}});
        } else {
          out.push_back({watch, Raw::Kind::Item, {}});
        }
      }
      if (n < 64) return;
    }
  }

 private:
  struct Watched {
    paths::Fd fd;
    std::pair<dev_t, ino_t> key;
  };
  paths::Fd kq_;
  int next_ = 1;
  std::map<std::pair<dev_t, ino_t>, int> byId_;
  std::map<int, Watched> watches_;
};

}  // namespace

base::Result<std::unique_ptr<Source>> OpenSource() {
  int kq = ::kqueue();
  if (kq < 0) return base::FailErrno("kqueue");
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Source>(new Kqueue(paths::Fd(kq)));
}

// Each watched folder holds a descriptor here, so the bound follows the descriptors the engine
// leaves over.
size_t WatchBudget() { return 1024; }

}  // namespace watch
