// Moving trees: by a rename or a copy, what a failed move leaves, and a move onto what is in place.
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

}  // namespace
