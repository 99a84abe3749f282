// A source for tests: folders are watched by identity, and the test says what happened.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "watch/source.h"

namespace watch {

class FakeSource final : public Source {
 public:
  base::Result<int> Add(int dirfd) override {
    struct stat st;
    if (::fstat(dirfd, &st) != 0) return base::FailErrno("fstat");
    if (refuse) return base::FailSys(ENOSPC, "inotify_add_watch");
    auto key = std::pair(st.st_dev, st.st_ino);
    auto [it, fresh] = ids.try_emplace(key, next);
    if (fresh) next++;
    added++;
    return it->second;
  }
  void Remove(int watch) override { removed.push_back(watch); }
  int Fd() const override { return -1; }
  void Take(std::vector<Raw>&) override {}

  bool refuse = false;  // every Add fails as a full kernel table does
  int next = 1;
  int added = 0;
  std::map<std::pair<dev_t, ino_t>, int> ids;
  std::vector<int> removed;
};

}  // namespace watch
