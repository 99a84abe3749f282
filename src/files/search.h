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
#include <vector>

#include "base/timefmt.h"
#include "core/routes.h"
#include "files/entry.h"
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

namespace files {

// What a search found: the matching entries in walk order, and whether it stopped before the
// whole tree was seen (the limit reached, or its time budget spent).
struct Found {
  std::vector<Entry> items;
  bool truncated = false;
};

// What a shared folder holds, or for a whole drive what its volume says (nothing walked).
struct UsageReport {
  bool drive = false;
  bool complete = false;
  std::int64_t files = 0, folders = 0;
  std::int64_t freeBytes = 0, totalBytes = 0, usedBytes = 0;
};

// The two walks of a whole tree, apart from HTTP.
class Search : InFolders {
 public:
  explicit Search(const SearchDeps& deps);

  // The entries below the folder path of the shared folder rootID whose names contain query
  // (spaces at either end dropped, any letter case), at most limit of them. An empty query is
  // a bad request; below a file, or a folder that is not there, there is nothing to find.
  base::Result<Found> Find(const Caller& caller, std::string_view rootID, std::string_view path, std::string_view query,
                           std::size_t limit);
  // The usage of the shared folder rootID (errNoRoot when the caller has no such folder).
  base::Result<UsageReport> UsageOf(const Caller& caller, std::string_view rootID);

 private:
  const base::Clock& now;
  const std::stop_token& stop;
  Usage& usage_;
  WalkTurns turns_;
};

}  // namespace files

// The routes GET /v1/search and GET /v1/usage: each reads its request, asks files::Search and
// answers.
class SearchArea {
 public:
  explicit SearchArea(const SearchDeps& deps) : search_(deps) {}
  void Register(Routes& routes);

 private:
  void search(http::Request& r, http::Response& w);
  void usage(http::Request& r, http::Response& w);

  files::Search search_;
};

}  // namespace server
