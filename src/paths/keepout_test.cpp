#include "paths/keepout.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "paths/pinned.h"
#include "paths/tree.h"
#include "support/tempdir.h"

using namespace paths;
using base::ErrKind;

namespace {

// A shared home whose ".config/own" is a folder the helper keeps, holding a file and a folder.
struct KeptOut : ::testing::Test {
  testsupport::TempDir t;
  KeepOut keep;
  std::optional<Root> root;

  void SetUp() override {
    t.Dir("home/.config/own/sub");
    t.Dir("home/docs");
    t.File("home/.config/own/config.json", "SECRET");
    t.File("home/.config/own/sub/deep.txt", "DEEP");
    t.File("home/.config/other.txt", "other");
    t.File("home/docs/note.txt", "note");
    t.Link("home/docs/own-link", "../.config/own");
    t.Link("home/docs/file-link", t / "home/.config/own/config.json");
    ASSERT_TRUE(keep.Add(t / "home/.config/own"));
    auto r = Root::Open(t / "home", &keep);
    ASSERT_TRUE(r) << r.error().text;
    root.emplace(std::move(*r));
  }
  Dir dir(const std::string& rel) {
    auto d = OpenDir(*root, rel);
    EXPECT_TRUE(d) << rel << ": " << (d ? "" : d.error().text);
    return std::move(*d);
  }
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(t / "home"))
      out.insert(std::filesystem::relative(e.path(), t / "home").string());
    return out;
  }
};

TEST_F(KeptOut, EveryWayInFindsNothing) {
  for (const char* rel : {".config/own", ".config/own/config.json", ".config/own/sub", ".config/own/sub/deep.txt",
                          "docs/own-link", "docs/own-link/config.json", "docs/file-link"}) {
    SCOPED_TRACE(rel);
    auto st = Stat(*root, rel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrKind::NotFound);
    auto read = OpenRead(*root, rel);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrKind::NotFound);
  }
  for (const char* rel : {".config/own", ".config/own/sub", "docs/own-link"}) {
    auto d = OpenDir(*root, rel);
    ASSERT_FALSE(d) << rel;
    EXPECT_EQ(d.error().kind, ErrKind::NotFound) << rel;
  }
  auto lstat = Lstat(*root, ".config/own");
  ASSERT_FALSE(lstat);
  EXPECT_EQ(lstat.error().kind, ErrKind::NotFound);
  auto sub = dir(".config").SubNoFollow("own");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind, ErrKind::NotFound);

  // A share that lies inside the kept folder reaches nothing at all.
  auto inside = Root::Open(t / "home/.config/own/sub", &keep);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, ErrKind::NotFound);

  // What is beside it stays reachable.
  EXPECT_TRUE(OpenRead(*root, ".config/other.txt"));
  EXPECT_TRUE(Lstat(*root, "docs/own-link"));  // the link itself is the person's
}

TEST_F(KeptOut, ListingsAndWalksLeaveItOut) {
  auto listed = dir(".config").List();
  ASSERT_TRUE(listed);
  std::set<std::string> names;
  for (const auto& e : *listed) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"other.txt"}));

  std::set<std::string> walked;
  WalkTree(dir(""), WalkOptions{}, [&](const WalkItem& it) {
    walked.insert(std::string(it.rel));
    return WalkStep::Continue;
  });
  EXPECT_EQ(walked, (std::set<std::string>{".config", ".config/other.txt", "docs", "docs/note.txt"}));
}

// Moving or removing a folder that holds the kept one would carry the helper's state away and
// let it make a new, unknown one at the old path; a copy leaves the kept folder out.
TEST_F(KeptOut, ChangesRefuseWhatHoldsItAndCopiesLeaveItOut) {
  const auto before = tree();
  Dir top = dir("");
  Dir config = dir(".config");
  Dir docs = dir("docs");
  struct Case {
    const char* what;
    base::Status done;
    ErrKind kind;
  } cases[] = {
      {"rename the holder", Rename(top, ".config", top, "moved", RenameMode::NoReplace), ErrKind::Denied},
      {"replace the holder", Rename(docs, "note.txt", top, ".config", RenameMode::Replace), ErrKind::Denied},
      {"move the holder", MoveTree(top, ".config", docs, "moved"), ErrKind::Denied},
      {"move onto the holder", MoveOnto(top, "docs", top, ".config"), ErrKind::Denied},
      {"remove the holder", RemoveTree(top, ".config"), ErrKind::Denied},
      {"rename the kept folder", Rename(config, "own", config, "x", RenameMode::NoReplace), ErrKind::NotFound},
      {"remove the kept folder", RemoveTree(config, "own"), ErrKind::NotFound},
      {"copy the kept folder", CopyTree(config, "own", docs, "copy"), ErrKind::NotFound},
      {"copy into the kept folder", CopyTree(docs, "note.txt", config, "own"), ErrKind::NotFound},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.done) << c.what;
    EXPECT_EQ(c.done.error().kind, c.kind) << c.what << ": " << c.done.error().text;
  }
  EXPECT_EQ(tree(), before);

  ASSERT_TRUE(CopyTree(top, ".config", docs, "copy"));
  EXPECT_TRUE(std::filesystem::exists(t / "home/docs/copy/other.txt"));
  EXPECT_FALSE(std::filesystem::exists(t / "home/docs/copy/own"));
}

// Judged by climbing from the item, however deep: a folder far below the kept one is inside it,
// one as deep below another folder is not, and neither can be shared past the check.
TEST_F(KeptOut, DeepFoldersAreJudgedAllTheWayUp) {
  std::string inOwn = "home/.config/own", inDocs = "home/docs";
  for (int i = 0; i < 600; ++i) {
    inOwn += "/d";
    inDocs += "/d";
  }
  std::filesystem::create_directories(t / inOwn);
  std::filesystem::create_directories(t / inDocs);
  t.File(inOwn + "/f.txt", "deep");
  t.File(inDocs + "/f.txt", "deep");
  for (const auto& [rel, kept] : {std::pair{inOwn, true}, std::pair{inDocs, false}}) {
    for (const std::string& item : {rel, rel + "/f.txt"}) {
      SCOPED_TRACE(item.substr(0, 20) + "..." + item.substr(item.size() - 8));
      Fd fd(::open((t / item).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(fd.Get(), 0);
      EXPECT_EQ(keep.Holds(fd.Get()).value_or(!kept), kept);
    }
    auto deepRoot = Root::Open(t / rel, &keep);
    EXPECT_EQ(bool(deepRoot), !kept);
    auto read = OpenRead(*root, rel.substr(5) + "/f.txt");
    EXPECT_EQ(bool(read), !kept);
  }
}

}  // namespace
