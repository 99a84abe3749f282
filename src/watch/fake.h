// A source for tests: folders are watched by identity, and the test says what happened (Push),
// which a Runner polling the fake's descriptor takes as it would the kernel's word.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/pipe.h"
#include "watch/source.h"

namespace watch {

class FakeSource final : public Source {
 public:
  FakeSource() {
    if (base::CloseOnExecPipe(pipe_) == 0)
      for (int fd : pipe_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~FakeSource() override {
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }

  base::Result<int> Add(int dirfd) override {
    struct stat st;
    if (::fstat(dirfd, &st) != 0) return base::FailErrno("fstat");
    std::lock_guard lock(mu);
    if (refuse) return base::FailSys(ENOSPC, "watch");
    auto key = std::pair(st.st_dev, st.st_ino);
    auto [it, fresh] = ids.try_emplace(key, next);
    if (fresh) next++;
    added++;
    return it->second;
  }
  void Remove(int watch) override {
    std::lock_guard lock(mu);
    removed.push_back(watch);
  }
  int Fd() const override { return pipe_[0]; }
  void Take(std::vector<Raw>& out) override {
    char buf[64];
    while (::read(pipe_[0], buf, sizeof buf) > 0) {}
    std::lock_guard lock(mu);
    for (Raw& r : pushed) out.push_back(std::move(r));
    pushed.clear();
  }

  // What the kernel would say next.
  void Push(Raw r) {
    {
      std::lock_guard lock(mu);
      pushed.push_back(std::move(r));
    }
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &c, 1);
  }
  // The watch of the folder at path, or -1 when it is not watched.
  int WatchOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    std::lock_guard lock(mu);
    auto it = ids.find({st.st_dev, st.st_ino});
    return it == ids.end() ? -1 : it->second;
  }

  std::mutex mu;
  bool refuse = false;  // every Add fails as a full kernel table does
  int next = 1;
  int added = 0;
  std::map<std::pair<dev_t, ino_t>, int> ids;
  std::vector<int> removed;
  std::vector<Raw> pushed;

 private:
  int pipe_[2] = {-1, -1};
};

}  // namespace watch
