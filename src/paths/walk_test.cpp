// The tree walker: order, links, unreadable and moved folders, options, and a shared walk.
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

TEST_F(Trees, WalkVisitsFoldersAndFilesInNameOrderWithoutFollowing) {
  t.Dir("r/a/b/c");
  t.File("r/a/b/c/x.txt");
  t.File("r/top.txt");
  auto start = OpenDir(*root, "");
  std::vector<std::string> seen;
  Walk(*start, [&](const WalkEntry& e) {
    seen.emplace_back(e.rel);
    EXPECT_EQ(e.rel.substr(e.rel.size() - e.name.size()), e.name);
    return WalkStep::Continue;
  });
  const std::vector<std::string> want = {"a",           "a/B.txt",      "a/b",     "a/b/c",
                                         "a/b/c/x.txt", "a/b/deep.txt", "a/z.txt", "top.txt"};
  EXPECT_EQ(seen, want);

  seen.clear();
  Walk(*start, [&](const WalkEntry& e) {
    seen.emplace_back(e.rel);
    if (e.rel == "a/b") return WalkStep::SkipFolder;
    return e.rel == "a/z.txt" ? WalkStep::Stop : WalkStep::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/B.txt", "a/b", "a/z.txt"}));

  // A start reached through a link inside is walked; the walk below it follows nothing.
  auto viaLink = OpenDir(*root, "a/to_b");
  ASSERT_TRUE(viaLink);
  seen.clear();
  Walk(*viaLink, [&](const WalkEntry& e) {
    seen.emplace_back(e.rel);
    return WalkStep::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "c/x.txt", "deep.txt"}));
}

TEST_F(Trees, WalkVisitsButDoesNotEnterUnreadableFolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  t.Dir("r/locked/in");
  t.File("r/later.txt");
  ASSERT_EQ(::chmod((t / "r/locked").c_str(), 0), 0);
  std::vector<std::string> seen;
  Walk(*top, [&](const WalkEntry& e) {
    seen.emplace_back(e.rel);
    return WalkStep::Continue;
  });
  ::chmod((t / "r/locked").c_str(), 0755);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "locked"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "locked/in"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "later.txt"), seen.end());
}

TEST_F(Trees, AWalkClimbsBackIntoAFolderMovedAwayUnderIt) {
  // Levels d/d/...; every level also holds "z", which the walk meets after climbing back.
  constexpr std::size_t kLevels = kHeldLevels + 20;
  std::string rel = "r";
  for (std::size_t i = 0; i < kLevels; ++i) {
    rel += "/d";
    t.Dir(rel);
    t.File(rel + "/z");
  }
  // While the walk is deep inside, the folder it is in (below the held levels) is moved to
  // the top: the walk goes on inside it, then finds its old parent again by name.
  const std::size_t moveAt = kHeldLevels + 5;
  std::string movedRel = "r";
  for (std::size_t i = 0; i < moveAt; ++i) movedRel += "/d";
  std::set<std::size_t> zLevels;
  auto walked = WalkTree(*top, WalkOptions{}, [&](const WalkItem& it) {
    if (it.name == "z") zLevels.insert(it.depth);
    if (it.depth == moveAt + 1 && it.name == "d") {
      EXPECT_EQ(::rename((t / movedRel).c_str(), (t / "r/moved").c_str()), 0);
    }
    return WalkStep::Continue;
  });
  EXPECT_FALSE(walked.lost);
  EXPECT_EQ(zLevels.size(), kLevels);
}

TEST_F(Trees, LateEndsAWalkWhileALargeFolderIsRead) {
  constexpr int kFiles = 10000;
  t.Dir("r/huge");
  for (int i = 0; i < kFiles; ++i) t.File(fmt::format("r/huge/f{:05}", i));
  auto huge = top->SubNoFollow("huge");
  ASSERT_TRUE(huge);
  int asked = 0;
  std::vector<std::string> names;
  auto visit = [&](const WalkItem& it) {
    names.emplace_back(it.name);
    return WalkStep::Continue;
  };
  auto walked = WalkTree(*huge, WalkOptions{.late = [&] { return ++asked == 2; }}, visit);
  EXPECT_TRUE(walked.stopped);
  EXPECT_FALSE(walked.cancelled);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(names.empty());
  walked = WalkTree(*huge, WalkOptions{.late = [] { return false; }}, visit);
  EXPECT_FALSE(walked.stopped);
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Every entry below base: "dir", "file:<bytes>" or "link:<target>", by relative path.

TEST_F(Trees, WalkTreeOptions) {
  t.Dir("r/.vantry-helper-recycle/in");
  t.Dir("r/a/.vantry-helper-recycle");
  auto rels = [&](const WalkOptions& o) {
    std::vector<std::string> seen;
    WalkTree(*top, o, [&](const WalkItem& it) {
      seen.emplace_back(it.rel);
      return WalkStep::Continue;
    });
    return seen;
  };
  const std::vector<std::string> hidden = {"a",      "a/.vantry-helper-recycle", "a/B.txt", "a/b", "a/b/deep.txt",
                                           "a/z.txt"};
  EXPECT_EQ(rels(WalkOptions{.hideAtTop = true}), hidden);
  auto all = rels(WalkOptions{.allKinds = true});
  EXPECT_EQ(all.front(), ".vantry-helper-recycle");
  for (const char* rel : {".vantry-helper-recycle/in", "a/pipe", "a/to_b", "a/to_out"})
    EXPECT_NE(std::find(all.begin(), all.end(), rel), all.end()) << rel;
  EXPECT_EQ(std::find(all.begin(), all.end(), "a/to_b/deep.txt"), all.end());
}

}  // namespace

namespace {

// Records its part of a shared walk in order, with the places of the parts handed out, and
// gives the whole walk back in order.
class RecordingPart : public WalkPart {
 public:
  explicit RecordingPart(std::mutex& mu, std::deque<RecordingPart>& all) : mu_(mu), all_(all) {}
  WalkStep Enter(const WalkItem& it) override {
    seen_.push_back({fmt::format("{} {}", it.rel, it.depth), nullptr});
    threads_.insert(std::this_thread::get_id());
    return WalkStep::Continue;
  }
  WalkPart* Hand(const WalkItem&) override {
    std::lock_guard lock(mu_);
    RecordingPart* part = &all_.emplace_back(mu_, all_);
    seen_.push_back({"", part});
    return part;
  }
  void Ended(const WalkResult&) override { ++ended_; }
  void Append(std::vector<std::string>& out) const {
    for (const auto& [rel, part] : seen_) {
      if (part) part->Append(out);
      else out.push_back(rel);
    }
  }
  int ended_ = 0;
  std::set<std::thread::id> threads_;

 private:
  std::mutex& mu_;
  std::deque<RecordingPart>& all_;
  std::vector<std::pair<std::string, RecordingPart*>> seen_;
};

}  // namespace

// However the folders are handed out between walkers, the parts put together are WalkTree's
// walk, entry for entry in its order and with its depths and rules (hidden names at the top
// only, temporary names and links never entered); every part ends once.
TEST_F(Trees, ASharedWalkPutTogetherIsTheWalk) {
  t.Dir("r/.vantry-helper-recycle/in");
  t.Dir("r/a/.vantry-helper-recycle/in");
  t.Dir("r/.vantry-upload-1/in");
  std::vector<std::string> folders = {"r", "r/a", "r/a/b"};
  for (int i = 0; i < 60; ++i) {
    const std::string f = fmt::format("{}/d{:02}", folders[(i * 7919) % folders.size()], i);
    t.Dir(f);
    folders.push_back(f);
  }
  for (int i = 0; i < 900; ++i) t.File(fmt::format("{}/f{:03}", folders[(i * 104729) % folders.size()], i));
  const WalkOptions opt{.hideAtTop = true, .hideTemp = true};
  std::vector<std::string> want;
  WalkTree(*top, opt, [&](const WalkItem& it) {
    want.push_back(fmt::format("{} {}", it.rel, it.depth));
    return WalkStep::Continue;
  });
  ASSERT_GT(want.size(), 900u);
  for (std::size_t walkers : {1, 2, 4}) {
    for (int round = 0; round < 5; ++round) {
      std::mutex mu;
      std::deque<RecordingPart> all;
      RecordingPart whole(mu, all);
      const WalkResult walked = WalkShared(*top, opt, walkers, whole);
      EXPECT_FALSE(walked.stopped || walked.cancelled || walked.lost);
      std::vector<std::string> got;
      whole.Append(got);
      EXPECT_EQ(got, want) << walkers << " walkers, round " << round;
      EXPECT_EQ(whole.ended_, 1);
      std::set<std::thread::id> threads = whole.threads_;
      for (const auto& p : all) {
        EXPECT_EQ(p.ended_, 1);
        threads.insert(p.threads_.begin(), p.threads_.end());
      }
      EXPECT_LE(threads.size(), walkers);
      // Walkers not yet busy count as waiting from the start, so the first folder met is handed.
      EXPECT_EQ(all.empty(), walkers == 1);
    }
  }
}
