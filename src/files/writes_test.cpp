// The writing work without the engine: files::Writes on a temporary folder. Moves and copies
// under each conflict mode with the edge cases of items already in place, folders into
// themselves and what "replace" may never remove; new folders under each mode; renames that
// never overwrite another item. The requests' own form is the write and transfer suites'.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/trees.h"
#include "files/unittest.h"
#include "files/write.h"

using namespace server;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExists = "A file or folder with that name already exists";
constexpr std::string_view kNotFound = "The file or folder was not found";
constexpr std::string_view kBadName = "A name cannot be empty or contain / \\ : * ? \" < > |";
constexpr std::string_view kInside = "A folder cannot go inside itself";
constexpr std::string_view kShared = "A shared folder itself cannot be moved or copied";

class WritesWork : public FolderWork {
 protected:
  WritesWork() {
    fs::create_directories(path("share"));
    root = share("share");
  }
  // The entries' ids joined by ",", or the message shown.
  template <class T>
  std::string outcome(const base::Result<T>& r) {
    if (!r) return answer(r).message;
    if constexpr (std::is_same_v<T, Entry>) {
      return r->ID;
    } else {
      std::string ids;
      for (const auto& e : *r) ids += (ids.empty() ? "" : ",") + e.ID;
      return ids;
    }
  }

  files::Writes writes{deps()};
  std::string root;
};

class TransfersWork : public WritesWork {
 protected:
  // A fresh tree for each case (trees::Transfer).
  void reset() { trees::Transfer(dir.path()); }
};

}  // namespace

TEST_F(TransfersWork, EachModeAndEdgeCase) {
  constexpr bool kMove = true, kCopy = false;
  struct Case {
    bool moving;
    std::vector<std::string> items;
    std::string toPath, name;
    Conflict mode;
    int status;
    std::string want;                      // ids joined by ",", or the message
    std::vector<std::string> there, gone;  // afterwards, below share/
  } cases[] = {
      {kMove, {"docs/report.pdf"}, "", "", Conflict::Fail, 200, "report.pdf", {"report.pdf"}, {"docs/report.pdf"}},
      {kMove, {"top.txt"}, "docs", " new.txt ", Conflict::Fail, 200, "docs/new.txt", {"docs/new.txt"}, {"top.txt"}},
      // Already where it should go.
      {kMove, {"docs/report.pdf"}, "docs", "", Conflict::Replace, 200, "", {"docs/report.pdf"}, {}},
      {kMove, {"docs/report.pdf"}, "docs", "", Conflict::Fail, 409, std::string(kExists), {"docs/report.pdf"}, {}},
      {kMove,
       {"docs/report.pdf"},
       "docs",
       "",
       Conflict::KeepBoth,
       200,
       "docs/report (2).pdf",
       {"docs/report (2).pdf"},
       {"docs/report.pdf"}},
      {kCopy,
       {"docs/report.pdf"},
       "docs",
       "",
       Conflict::KeepBoth,
       200,
       "docs/report (2).pdf",
       {"docs/report (2).pdf", "docs/report.pdf"},
       {}},
      {kCopy, {"docs/report.pdf"}, "docs", "", Conflict::Replace, 200, "", {"docs/report.pdf"}, {}},
      {kCopy,
       {"docs/report.pdf", "top.txt"},
       "other",
       "",
       Conflict::Fail,
       200,
       "other/report.pdf,other/top.txt",
       {"other/report.pdf", "other/top.txt", "top.txt"},
       {}},
      // Folders into themselves, and into a sibling that merely begins with the same name.
      {kMove, {"docs/photos"}, "docs/photos", "", Conflict::Fail, 400, std::string(kInside), {"docs/photos/a.jpg"}, {}},
      {kCopy, {"docs"}, "docs/photos", "", Conflict::Fail, 400, std::string(kInside), {}, {"docs/photos/docs"}},
      {kMove,
       {"docs/photos"},
       "docs/photos-old",
       "",
       Conflict::Fail,
       200,
       "docs/photos-old/photos",
       {"docs/photos-old/photos/a.jpg"},
       {"docs/photos"}},
      // Checks before anything is touched.
      {kMove,
       {"top.txt", "docs/report.pdf"},
       "other",
       "x",
       Conflict::Fail,
       400,
       "A new name goes with one item only",
       {"top.txt"},
       {"other/x"}},
      {kMove, {"top.txt", "../x"}, "other", "", Conflict::Fail, 400, std::string(kShared), {"other/top.txt"}, {}},
      {kCopy, {""}, "other", "", Conflict::Fail, 400, std::string(kShared), {}, {}},
      {kCopy, {}, "other", "", Conflict::Fail, 400, "Choose what to move or copy", {}, {}},
      {kCopy, {"top.txt"}, "nowhere", "", Conflict::Fail, 404, std::string(kNotFound), {}, {}},
      {kCopy, {"top.txt"}, "top.txt", "", Conflict::Fail, 404, std::string(kNotFound), {}, {}},
      {kCopy, {"top.txt"}, "other", "a|b", Conflict::Fail, 400, std::string(kBadName), {}, {"other/a|b"}},
      {kCopy, {"gone.txt"}, "other", "", Conflict::Fail, 404, std::string(kNotFound), {}, {}},
      // A link itself is not copied; inside a copied folder links stay behind.
      {kCopy, {"tolink"}, "other", "", Conflict::Fail, 404, std::string(kNotFound), {}, {"other/tolink"}},
      {kCopy,
       {"docs/photos"},
       "other",
       "",
       Conflict::Fail,
       200,
       "other/photos",
       {"other/photos/a.jpg"},
       {"other/photos/ln"}},
      // Replace removes what is in the way, but never the item itself nor a folder holding it.
      {kMove,
       {"docs/photos/a.jpg"},
       "",
       "docs",
       Conflict::Replace,
       409,
       std::string(kExists),
       {"docs/photos/a.jpg"},
       {}},
      {kCopy, {"top.txt"}, "", "docs", Conflict::Replace, 200, "docs", {"docs"}, {"docs/report.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} to \"{}\" as \"{}\"", c.moving ? "move" : "copy", fmt::join(c.items, ","), c.toPath,
                             c.name));
    reset();
    auto res = writes.MoveOrCopy(caller, files::Transfer{root, c.items, "", c.toPath, c.name, c.mode}, c.moving);
    EXPECT_EQ(answer(res).status, c.status);
    EXPECT_EQ(outcome(res), c.want);
    trees::ExpectShare(dir.path(), c.there, c.gone);
  }
}

TEST_F(WritesWork, NewFolderUnderEachMode) {
  fs::create_directories(path("share/photos/inside"));
  WriteFile(path("share/notes"), "n");
  const struct {
    std::string folder, name;
    Conflict mode;
    int status;
    std::string want;  // the id, or the message
  } cases[] = {
      {"", "fresh", Conflict::Fail, 200, "fresh"},
      {"photos", " deeper ", Conflict::Fail, 200, "photos/deeper"},
      {"", "photos", Conflict::Fail, 409, std::string(kExists)},
      {"", "photos", Conflict::KeepBoth, 200, "photos (2)"},
      {"", "photos", Conflict::Replace, 200, "photos"},
      {"", "notes", Conflict::Replace, 200, "notes"},  // the file's entry
      {"nowhere", "x", Conflict::Fail, 404, std::string(kNotFound)},
      {"", "a*b", Conflict::Fail, 400, std::string(kBadName)},
  };
  for (const auto& c : cases) {
    auto res = writes.MakeFolder(caller, root, c.folder, c.name, c.mode);
    EXPECT_EQ(answer(res).status, c.status) << c.folder << " " << c.name;
    EXPECT_EQ(outcome(res), c.want) << c.folder << " " << c.name;
  }
  EXPECT_TRUE(fs::is_directory(path("share/photos/inside")));  // replace kept it untouched
  EXPECT_EQ(ReadFile(path("share/notes")), "n");
  auto notes = writes.MakeFolder(caller, root, "", "notes", Conflict::Replace);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->Type, "file");
  struct stat st;
  ASSERT_EQ(::stat(path("share/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(022)));
}

TEST_F(WritesWork, RenameNeverOverwritesAnotherItem) {
  WriteFile(path("share/a.txt"), "A");
  WriteFile(path("share/b.txt"), "B");
  WriteFile(path("share/case.txt"), "lower");
  WriteFile(path("share/CASE.txt"), "upper");
  fs::create_directories(path("share/dir/sub"));
  WriteFile(path("share/Mixed.txt"), "M");
  const struct {
    std::string item, name;
    int status;
    std::string want;  // the id, or the message
  } cases[] = {
      {"a.txt", " c.txt ", 200, "c.txt"},
      {"c.txt", "c.txt", 200, "c.txt"},              // its own name
      {"Mixed.txt", "mixed.TXT", 200, "mixed.TXT"},  // case only
      {"c.txt", "b.txt", 409, std::string(kExists)},
      {"case.txt", "CASE.txt", 409, std::string(kExists)},  // a different item
      {"dir/sub", "renamed", 200, "dir/renamed"},
      {"", "x", 400, "Choose a file or folder"},
      {"../x", "x", 400, "Choose a file or folder"},
      {"gone", "x", 404, std::string(kNotFound)},
      {"b.txt", ".", 400, std::string(kBadName)},
  };
  for (const auto& c : cases) {
    auto res = writes.Rename(caller, root, c.item, c.name);
    EXPECT_EQ(answer(res).status, c.status) << c.item << " " << c.name;
    EXPECT_EQ(outcome(res), c.want) << c.item << " " << c.name;
  }
  EXPECT_EQ(ReadFile(path("share/c.txt")), "A");
  EXPECT_EQ(ReadFile(path("share/b.txt")), "B");
  EXPECT_EQ(ReadFile(path("share/case.txt")), "lower");
  EXPECT_EQ(ReadFile(path("share/CASE.txt")), "upper");
  EXPECT_EQ(ReadFile(path("share/mixed.TXT")), "M");
}
