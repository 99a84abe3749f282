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

using namespace paths;
using base::ErrKind;
namespace fs = std::filesystem;

namespace {

struct Trees : testkit::SharedTree {
  void SetUp() override {
    t.Dir("outside/keep");
    t.File("outside/secret.txt", "SECRET");
    t.Dir("r/a/b");
    t.File("r/a/b/deep.txt", "deep");
    t.File("r/a/z.txt", "zz");
    t.File("r/a/B.txt", "BB");
    t.Link("r/a/to_out", t / "outside");
    t.Link("r/a/to_b", "b");
    ASSERT_EQ(::mkfifo((t / "r/a/pipe").c_str(), 0644), 0);
    open();
  }
  void open() { OpenShared("r"); }
  void expectOutsideUnchanged() {
    EXPECT_EQ(t.Read("outside/secret.txt"), "SECRET");
    EXPECT_TRUE(t.Exists("outside/keep"));
  }
};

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

TEST_F(Trees, CopyTreeCopiesFilesAndFoldersWithTimesAndModes) {
  ASSERT_EQ(::chmod((t / "r/a/z.txt").c_str(), 04550), 0);
  ASSERT_TRUE(top->SetTimes("a", base::Time(std::chrono::seconds(1111)), base::Time(std::chrono::seconds(2222))));
  auto a = OpenDir(*root, "a");
  ASSERT_TRUE(a->SetTimes("z.txt", base::Time{}, base::Time(std::chrono::nanoseconds(3'000'000'123))));

  CopyCount count;
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy", &count));
  EXPECT_EQ(count.files, 3);
  EXPECT_EQ(count.folders, 2);
  EXPECT_EQ(count.skipped, 3);  // two links and a pipe
  EXPECT_EQ(t.Read("r/copy/b/deep.txt"), "deep");
  EXPECT_EQ(t.Read("r/copy/z.txt"), "zz");
  EXPECT_FALSE(t.Exists("r/copy/to_out"));
  EXPECT_FALSE(t.Exists("r/copy/pipe"));
  struct stat st;
  ASSERT_EQ(::stat((t / "r/copy/z.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // no set-id bits, owner write added
  auto copy = OpenDir(*root, "copy");
  EXPECT_EQ(copy->Lstat("z.txt")->modified, base::Time(std::chrono::nanoseconds(3'000'000'123)));
  EXPECT_EQ(top->Lstat("copy")->modified, base::Time(std::chrono::seconds(2222)));

  // Copying again merges into what is there: files are cut and rewritten.
  t.File("r/copy/extra.txt");
  t.File("r/copy/B.txt", "old content that is longer");
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy"));
  EXPECT_EQ(t.Read("r/copy/B.txt"), "BB");
  EXPECT_TRUE(t.Exists("r/copy/extra.txt"));

  // A link at the destination is never written through.
  t.Link("r/copy/b/deep.txt.link", t / "outside/secret.txt");
  auto b = OpenDir(*root, "a/b");
  auto copyB = OpenDir(*root, "copy/b");
  EXPECT_EQ(CopyTree(*b, "deep.txt", *copyB, "deep.txt.link").error().code, ELOOP);
  expectOutsideUnchanged();

  // A copy of a link itself copies nothing.
  EXPECT_TRUE(CopyTree(*a, "to_out", *top, "copied_link"));
  EXPECT_FALSE(t.Exists("r/copied_link"));
  EXPECT_TRUE(CopyTree(*a, "gone", *top, "x").error().Is(ErrKind::NotFound));
}

TEST_F(Trees, CopyIntoItsOwnTreeEnds) {
  auto a = OpenDir(*root, "a");
  ASSERT_TRUE(CopyTree(*top, "a", *a, "again"));
  EXPECT_TRUE(t.Exists("r/a/again/b/deep.txt"));
  EXPECT_FALSE(t.Exists("r/a/again/again"));
  // A file copied onto itself is refused, not emptied.
  EXPECT_FALSE(CopyTree(*a, "z.txt", *a, "z.txt"));
  EXPECT_EQ(t.Read("r/a/z.txt"), "zz");
}

TEST_F(Trees, MoveTreeRenamesOrCopiesAndKeepsWhatCannotBeCopied) {
  ASSERT_TRUE(MoveTree(*top, "a", *top, "moved"));
  EXPECT_FALSE(t.Exists("r/a"));
  EXPECT_EQ(t.Read("r/moved/b/deep.txt"), "deep");
  EXPECT_TRUE(OpenDir(*root, "moved")->Lstat("to_out")->IsLink());

  // Across volumes (every rename between two folders refused with EXDEV) the tree is copied:
  // links are carried over as links with the same target text; the pipe, which a copy never
  // opens, stays at the source with its folder, so nothing is lost.
  t.Dir("r/dest");
  auto dest = OpenDir(*root, "dest");
  faults::Arm({.otherVolume = true});
  auto moved = MoveTree(*top, "moved", *dest, "moved");
  faults::Disarm();
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(t.Read("r/dest/moved/b/deep.txt"), "deep");
  EXPECT_EQ(fs::read_symlink(t / "r/dest/moved/to_out"), t / "outside");
  EXPECT_EQ(fs::read_symlink(t / "r/dest/moved/to_b"), "b");
  EXPECT_FALSE(t.Exists("r/moved/z.txt"));
  EXPECT_FALSE(t.Exists("r/moved/b"));
  EXPECT_FALSE(t.Exists("r/moved/to_out"));
  EXPECT_TRUE(t.Exists("r/moved/pipe"));
  EXPECT_FALSE(t.Exists("r/dest/moved/pipe"));
  expectOutsideUnchanged();
}

TEST_F(Trees, AFailedMoveLeavesBothSidesAsTheyWere) {
  // A file onto a folder: the rename refuses, the copy fails, the folder survives.
  t.Dir("r/folder");
  t.File("r/folder/kept.txt", "kept");
  t.File("r/file.txt", "file");
  EXPECT_FALSE(MoveTree(*top, "file.txt", *top, "folder"));
  EXPECT_EQ(t.Read("r/folder/kept.txt"), "kept");
  EXPECT_EQ(t.Read("r/file.txt"), "file");

  // A folder into its own tree, reached through a link, is refused before anything moves; on
  // another volume, before anything is copied.
  auto inside = OpenDir(*root, "a/to_b");
  ASSERT_TRUE(inside);
  ASSERT_FALSE(MoveTree(*top, "a", *inside, "a"));
  faults::Arm({.otherVolume = true});
  auto moved = MoveTree(*top, "a", *inside, "a");
  faults::Disarm();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(ErrKind::BadRequest));
  EXPECT_EQ(t.Read("r/a/b/deep.txt"), "deep");
  EXPECT_FALSE(t.Exists("r/a/b/a"));
}

TEST_F(Trees, CopyTreeRecreatesLinksWhenAsked) {
  CopyCount count;
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy", &count, CopyOptions{.links = true}));
  EXPECT_EQ(count.links, 2);
  EXPECT_EQ(count.skipped, 1);  // the pipe
  EXPECT_EQ(fs::read_symlink(t / "r/copy/to_out"), t / "outside");
  EXPECT_EQ(fs::read_symlink(t / "r/copy/to_b"), "b");
  EXPECT_FALSE(t.Exists("r/copy/pipe"));
  // Again onto the copy: the links are replaced, not followed.
  ASSERT_TRUE(CopyTree(*top, "a", *top, "copy", &count, CopyOptions{.links = true}));
  EXPECT_EQ(fs::read_symlink(t / "r/copy/to_out"), t / "outside");
  expectOutsideUnchanged();
}

TEST_F(Trees, FileBytesCopyExactlyWhateverTheWay) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4099);
  t.File("r/big.bin", big);
  ASSERT_TRUE(CopyTree(*top, "big.bin", *top, "big2.bin"));
  EXPECT_EQ(t.Read("r/big2.bin"), big);
  // The read and write fallback, for volumes the kernel cannot copy on by itself.
  Fd src(::open((t / "r/big.bin").c_str(), O_RDONLY | O_CLOEXEC));
  Fd dst(::open((t / "r/big3.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  std::vector<char> buffer;
  ASSERT_TRUE(platform::copyByReading(src.Get(), dst.Get(), buffer));
  EXPECT_EQ(t.Read("r/big3.bin"), big);
}

// Runs fn on a thread with the stack a connection thread gets.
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
std::map<std::string, std::string> snapshot(const std::string& base) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    const std::string rel = e.path().lexically_relative(base).string();
    if (e.is_symlink()) out[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "dir";
    else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// Restoring onto what is in place: on one volume by renames, onto another through a copy
// beside it. A merge that fails part-way, deep below the kept levels and after files were
// already replaced and moved in, takes every step back.
TEST_F(Trees, MoveOntoMergesAndKeepsWhatWasInPlaceWhenItFails) {
  testsupport::TempDir mem(testsupport::MemoryFolder());
  struct stat a, b;
  const bool otherVolume =
      ::stat(mem.path().c_str(), &a) == 0 && ::stat(t.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  for (const bool across : {false, true}) {
    if (across && !otherVolume) continue;
    SCOPED_TRACE(across ? "another volume" : "one volume");
    const testsupport::TempDir& bin = across ? mem : t;
    bin.Dir("bin/item/sub");
    bin.File("bin/item/same.txt", "NEW");
    bin.File("bin/item/sub/x.txt", "NEW");
    bin.File("bin/item/sub/new.txt", "new");
    bin.Dir("bin/item/fresh");
    bin.File("bin/item/fresh/f.txt", "f");
    bin.Link("bin/item/ln", "same.txt");
    t.Dir("r/dest/item/sub");
    t.File("r/dest/item/own.txt", "own");
    t.File("r/dest/item/same.txt", "OLD");
    t.File("r/dest/item/sub/x.txt", "OLD");
    t.File("r/dest/item/sub/keep.txt", "keep");
    auto binRoot = Root::Open(bin / "bin");
    ASSERT_TRUE(binRoot);
    auto from = OpenDir(*binRoot, "");
    auto to = OpenDir(*root, "dest");
    auto moved = MoveOnto(*from, "item", *to, "item");
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(snapshot(t / "r/dest"), (std::map<std::string, std::string>{
                                          {"item", "dir"},
                                          {"item/fresh", "dir"},
                                          {"item/fresh/f.txt", "file:f"},
                                          {"item/ln", "link:same.txt"},
                                          {"item/own.txt", "file:own"},
                                          {"item/same.txt", "file:NEW"},
                                          {"item/sub", "dir"},
                                          {"item/sub/keep.txt", "file:keep"},
                                          {"item/sub/new.txt", "file:new"},
                                          {"item/sub/x.txt", "file:NEW"},
                                      }));
    EXPECT_TRUE(snapshot(bin / "bin").empty());

    // The failure: "z" is a folder in the bin and a file in place, at the bottom of a chain
    // where each level already had a file replaced and another moved in.
    fs::remove_all(t / "r/dest/item");
    std::string rel = "item";
    for (std::size_t i = 0; i < kHeldLevels + 8; ++i, rel += "/d") {
      bin.Dir("bin/" + rel);
      t.Dir("r/dest/" + rel);
      bin.File("bin/" + rel + "/f.txt", "NEW");
      t.File("r/dest/" + rel + "/f.txt", "OLD");
      bin.File("bin/" + rel + "/g.txt", "moved in");
    }
    rel.resize(rel.size() - 2);  // the deepest level made
    bin.Dir("bin/" + rel + "/z");
    t.File("r/dest/" + rel + "/z", "a file");
    const auto binBefore = snapshot(bin / "bin"), destBefore = snapshot(t / "r/dest");
    auto failed = MoveOnto(*from, "item", *to, "item");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ENOTDIR);
    EXPECT_EQ(snapshot(bin / "bin"), binBefore);
    EXPECT_EQ(snapshot(t / "r/dest"), destBefore);
    fs::remove_all(bin / "bin");
    fs::remove_all(t / "r/dest");
  }

  // A folder onto a file and a file onto a folder are refused before anything moves.
  t.Dir("r/f1");
  t.File("r/f1/in.txt", "in");
  t.File("r/f2", "file");
  EXPECT_EQ(MoveOnto(*top, "f1", *top, "f2").error().code, ENOTDIR);
  EXPECT_EQ(MoveOnto(*top, "f2", *top, "f1").error().code, EISDIR);
  EXPECT_EQ(t.Read("r/f1/in.txt"), "in");
  EXPECT_EQ(t.Read("r/f2"), "file");
}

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
