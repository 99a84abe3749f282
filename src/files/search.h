// Search by name and the usage of a shared folder: the two requests that walk a whole tree.
// Both walk with the one tree walker of paths (no link entered, bounded descriptors, the
// service's stop) and end at a time budget on the service's clock; the usage count of a
// shared folder is shared by concurrent requests and kept a few minutes (Usage). Searches
// walk a few at a time (WalkTurns), so many at once hold the memory of a few walks; one
// waiting for its turn spends its own budget, which counts from its arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>

#include "base/timefmt.h"
#include "core/routes.h"
#include "files/folders.h"
#include "files/usage.h"

namespace server {

// Turns for walks that may run at once: a fixed number, and those that come later wait in
// order of arrival, each no longer than it may. Safe to use from many threads.
class WalkTurns {
 public:
  explicit WalkTurns(std::size_t turns) : free_(turns) {}
  // Waits up to wait for a turn, first come first served; false when none came in that time
  // or stop was requested (then nothing is held). A true is given back with Give.
  bool Take(std::chrono::nanoseconds wait, std::stop_token stop);
  // Hands the turn to the first waiting, or frees it.
  void Give();
  // How many wait now.
  std::size_t Waiting();

 private:
  struct Waiter {
    bool granted = false;
  };
  std::mutex mu_;
  std::condition_variable_any turned_;
  std::size_t free_;
  std::deque<Waiter*> waiting_;  // oldest first
};

// Searches that walk at once: twice the cores, so the machine stays busy while the memory of
// walks stays bounded whatever number of searches arrive.
inline constexpr std::size_t kSearchWalksPerCore = 2;

struct SearchDeps {
  FolderDeps folders;
  const base::Clock& now;
  const std::stop_token& stop;
  Usage& usage;
};

class SearchArea : InFolders {
 public:
  explicit SearchArea(const SearchDeps& deps);
  void Register(Routes& routes);

 private:
  void search(http::Request& r, http::Response& w);
  void usage(http::Request& r, http::Response& w);

  const base::Clock& now;
  const std::stop_token& stop;
  Usage& usage_;
  WalkTurns turns_;
};

}  // namespace server
