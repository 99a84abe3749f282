// Removing trees, and what every job of the tree does with a very deep tree and a stop request.
#include "paths/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "http/server.h"
#include "paths/paths.h"
#include "paths/platform.h"
#include "paths/sys.h"
#include "paths/testtree.h"
#include "paths/trees_test.h"

using namespace paths;
using base::ErrKind;
using paths::testkit::Trees;
namespace fs = std::filesystem;

namespace {

TEST_F(Trees, RemoveTreeRemovesLinksThemselves) {
  EXPECT_TRUE(RemoveTree(*top, "a"));
  EXPECT_FALSE(t.Exists("r/a"));
  expectOutsideUnchanged();
  EXPECT_TRUE(RemoveTree(*top, "a"));  // already gone

  t.Link("r/link_to_out", t / "outside");
  EXPECT_TRUE(RemoveTree(*top, "link_to_out"));
  EXPECT_FALSE(t.Exists("r/link_to_out"));
  expectOutsideUnchanged();
  EXPECT_TRUE(RemoveTree(*top, "..").error().Is(ErrKind::Outside));
}

void onConnectionStack(const std::function<void()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kFactor = 4;  // AddressSanitizer's red zones make every frame larger
#else
  constexpr std::size_t kFactor = 1;
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, http::kConnectionStackSize * kFactor);
  pthread_t th;
  auto* arg = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                arg),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// The descriptors this process holds now.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// Makes levels folders named "d", one inside the other, below base, with "leaf.txt" in the
// deepest: one level at a time, since the whole path is far longer than a path may be.
void makeDeep(const std::string& base, int levels) {
  Fd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(at.Get(), "d", 0755), 0);
    at = Fd(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.Valid());
  }
  Fd leaf(::openat(at.Get(), "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::write(leaf.Get(), "leaf", 4), 4);
}

TEST_F(Trees, ATreeTenThousandLevelsDeepIsWalkedCopiedAndRemovedWhole) {
  constexpr int kLevels = 10'000;
  // In memory where the system offers it: some disks take minutes to remove 20,000 folders.
  testsupport::TempDir mem(testsupport::MemoryFolder());
  mem.Dir("r/deep");
  auto memRoot = Root::Open(mem / "r");
  ASSERT_TRUE(memRoot);
  auto memTop = OpenDir(*memRoot, "");
  makeDeep(mem / "r/deep", kLevels);
  const int before = openDescriptors();
  // Sampled all along from another thread: the bound holds at every moment, not just at the end.
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) {
      int n = openDescriptors() - 1;  // the sampler's own listing
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int folders = 0, files = 0;
  std::size_t deepest = 0;
  std::string leafRel;
  CopyCount count;
  base::Status copied, removedCopy, removed;
  onConnectionStack([&] {
    auto deep = OpenDir(*memRoot, "deep");
    Walk(*deep, [&](const WalkEntry& e) {
      (e.info.IsFolder() ? folders : files)++;
      if (e.info.IsRegular()) leafRel = e.rel;
      deepest = std::max(deepest, e.rel.size());
      return WalkStep::Continue;
    });
    copied = CopyTree(*memTop, "deep", *memTop, "deep2", &count);
    removedCopy = RemoveTree(*memTop, "deep2");
    removed = RemoveTree(*memTop, "deep");
  });
  done = true;
  sampler.join();
  EXPECT_EQ(folders, kLevels);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(leafRel.size(), kLevels * 2 + std::string("leaf.txt").size());
  EXPECT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(count.folders, kLevels + 1);
  EXPECT_EQ(count.files, 1);
  EXPECT_TRUE(removedCopy) << removedCopy.error().text;
  EXPECT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(mem.Exists("r/deep"));
  EXPECT_FALSE(mem.Exists("r/deep2"));
  // A copy walks its source and its destination, each with its own held levels.
  EXPECT_LE(most.load(), before + 2 * static_cast<int>(kHeldLevels) + 12);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Trees, AStopRequestEndsALongWalkCopyAndRemoval) {
  t.Dir("r/wide");
  for (int i = 0; i < 500; ++i) t.File(fmt::format("r/wide/f{:03}", i));
  std::stop_source stop;
  int seen = 0;
  auto walked = WalkTree(*top, WalkOptions{.stop = stop.get_token()}, [&](const WalkItem&) {
    if (++seen == 10) stop.request_stop();
    return WalkStep::Continue;
  });
  EXPECT_TRUE(walked.cancelled);
  EXPECT_EQ(seen, 10);
  EXPECT_FALSE(CopyTree(*top, "wide", *top, "wide2", nullptr, CopyOptions{.stop = stop.get_token()}));
  EXPECT_FALSE(RemoveTree(*top, "wide", stop.get_token()));
  EXPECT_TRUE(t.Exists("r/wide"));
}

// A time budget bounds even the reading of one very large folder: late ends the walk while
// the folder is read, before any of its entries is visited; never late, the walk is whole and
// in name order.

}  // namespace
