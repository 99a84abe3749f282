#include "paths/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths/paths.h"
#include "paths/testdir.h"

using namespace paths;
using base::ErrKind;

namespace {

struct Trees : ::testing::Test {
  testkit::TempTree t;
  std::optional<Root> root;
  std::optional<Dir> top;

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
  void open() {
    top.reset();
    root.reset();
    root.emplace(std::move(*Root::Open(t / "r")));
    top.emplace(std::move(*OpenDir(*root, "")));
  }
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
  const std::vector<std::string> want = {"a", "a/B.txt", "a/b", "a/b/c", "a/b/c/x.txt", "a/b/deep.txt", "a/z.txt", "top.txt"};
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

  // A folder onto an existing folder merges by copying; the links stay at the source.
  t.Dir("r/dest/moved");
  t.File("r/dest/moved/own.txt", "own");
  auto dest = OpenDir(*root, "dest");
  ASSERT_TRUE(MoveTree(*top, "moved", *dest, "moved"));
  EXPECT_EQ(t.Read("r/dest/moved/own.txt"), "own");
  EXPECT_EQ(t.Read("r/dest/moved/b/deep.txt"), "deep");
  EXPECT_FALSE(t.Exists("r/moved/z.txt"));
  EXPECT_FALSE(t.Exists("r/moved/b"));
  EXPECT_TRUE(t.Exists("r/moved/to_out"));
  EXPECT_TRUE(t.Exists("r/moved/pipe"));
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

  // A folder into its own tree, reached through a link, is refused before anything moves.
  auto inside = OpenDir(*root, "a/to_b");
  ASSERT_TRUE(inside);
  auto moved = MoveTree(*top, "a", *inside, "a");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(ErrKind::BadRequest));
  EXPECT_EQ(t.Read("r/a/b/deep.txt"), "deep");
  EXPECT_FALSE(t.Exists("r/a/b/a"));
}

TEST_F(Trees, DeepTreesAreNotDescendedPastTheLimit) {
  std::string rel = "deep";
  for (int i = 0; i < kMaxDepth + 2; ++i) rel += "/d";
  t.Dir("r/" + rel);
  int deepest = 0;
  Walk(*top, [&](const WalkEntry& e) {
    deepest = std::max(deepest, static_cast<int>(std::count(e.rel.begin(), e.rel.end(), '/')) + 1);
    return WalkStep::Continue;
  });
  EXPECT_EQ(deepest, kMaxDepth);
  EXPECT_FALSE(RemoveTree(*top, "deep"));
  EXPECT_FALSE(CopyTree(*top, "deep", *top, "deep2"));
}

}  // namespace
