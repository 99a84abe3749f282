// The recycle bin's work without the engine: files::Bin on a temporary folder, driven as the
// routes drive it. Restores under each mode, records whose items went, the records held between
// requests, a failed or undecodable manifest, planted links, the journal, hand-edited records,
// refused deletes, a vanished shared folder and purges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "files/bin.h"
#include "files/trees.h"
#include "files/unittest.h"
#include "paths/sys.h"

namespace server::files {

// The bin's tuning, which the service never changes.
struct BinTestAccess {
  static auto& journalFrom(Bin& b) { return b.journalFrom_; }
  static auto& foldIdle(Bin& b) { return b.foldIdle_; }
};

}  // namespace server::files

using namespace server;
using server::files::BinTestAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBin = ".vantry-helper-recycle";

class BinWork : public FolderWork {
 protected:
  BinWork() {
    bin = std::make_unique<files::Bin>(RecycleDeps{deps(), clock});
    trees::Bin(dir.path());
    root = share("share");
  }

  base::Result<std::int64_t> del(std::vector<std::string> items, bool forever = false, std::string rootID = "") {
    return bin->Delete(caller, rootID.empty() ? root : rootID, items, forever);
  }
  base::Result<std::vector<Entry>> restore(std::vector<std::string> ids, Conflict mode = Conflict::Fail) {
    return bin->Restore(caller, root, ids, mode);
  }
  base::Result<std::int64_t> purge(std::vector<std::string> ids, std::string rootID = "") {
    return bin->Purge(caller, rootID.empty() ? root : rootID, ids);
  }
  // The bin's records as listed, newest first: "name from".
  std::vector<std::string> listed() {
    auto records = bin->List(caller, root);
    EXPECT_TRUE(records) << (records ? "" : records.error().text);
    std::vector<std::string> out;
    for (const auto& r : records ? *records : std::vector<recycled>{}) out.push_back(r.Name + " " + r.From);
    return out;
  }
  std::vector<std::string> ids() {
    auto records = bin->List(caller, root);
    std::vector<std::string> out;
    for (const auto& r : records ? *records : std::vector<recycled>{}) out.push_back(r.ID);
    return out;
  }
  std::string manifest() { return ReadFile(path(fmt::format("share/{}/manifest.json", kBin))); }

  std::unique_ptr<files::Bin> bin;
  std::string root;
};

}  // namespace

TEST_F(BinWork, RestoresUnderEachMode) {
  ASSERT_TRUE(del({"docs/report.pdf", "docs/deep", "other/report.pdf"}));
  EXPECT_THAT(listed(), testing::UnorderedElementsAre("report.pdf docs/report.pdf", "report.pdf other/report.pdf",
                                                      "deep docs/deep"));
  // Ids that match no record change nothing.
  const std::string before = manifest();
  auto res = restore({"0000000000000000"});
  ASSERT_TRUE(res);
  EXPECT_THAT(*res, IsEmpty());
  EXPECT_EQ(manifest(), before);

  // The former folder was removed meanwhile: it comes back, and each item of the same name
  // returns to its own place, in the manifest's order, until other/report.pdf finds its name
  // taken under "fail".
  fs::remove_all(path("share/docs"));
  WriteFile(path("share/other/report.pdf"), "NEW OTHER");
  auto all = ids();
  res = restore({all[0], all[1], all[2]});
  EXPECT_EQ(answer(res).status, 409);
  EXPECT_EQ(answer(res).message, "A file or folder with that name already exists");
  EXPECT_EQ(ReadFile(path("share/other/report.pdf")), "NEW OTHER");
  EXPECT_THAT(listed(), ElementsAre("report.pdf other/report.pdf"));
  EXPECT_EQ(ReadFile(path("share/docs/report.pdf")), "REPORT");
  EXPECT_EQ(ReadFile(path("share/docs/deep/x.txt")), "X");

  res = restore({ids().at(0)}, Conflict::KeepBoth);
  ASSERT_TRUE(res) << res.error().text;
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ(res->at(0).ID, "other/report (2).pdf");
  EXPECT_EQ(ReadFile(path("share/other/report (2).pdf")), "OTHER");
  EXPECT_EQ(manifest(), "[]");

  // "replace": a file over a file.
  ASSERT_TRUE(del({"other/report.pdf"}));
  WriteFile(path("share/other/report.pdf"), "NEWER");
  res = restore({ids().at(0)}, Conflict::Replace);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(ReadFile(path("share/other/report.pdf")), "NEW OTHER");
}

// "replace" of a folder merges it into the folder in place; a merge that cannot finish (here
// a folder in the bin where a file stands) leaves the folder in place as it was, and the item
// and its record in the bin.
TEST_F(BinWork, RestoringAFolderUnderReplaceMergesOrChangesNothing) {
  ASSERT_TRUE(del({"docs"}));
  fs::create_directories(path("share/docs"));
  WriteFile(path("share/docs/report.pdf"), "NEWER");
  WriteFile(path("share/docs/mine.txt"), "MINE");
  WriteFile(path("share/docs/deep"), "a file now");
  auto res = restore({ids().at(0)}, Conflict::Replace);
  EXPECT_EQ(answer(res).status, 500);
  EXPECT_EQ(ReadFile(path("share/docs/report.pdf")), "NEWER");
  EXPECT_EQ(ReadFile(path("share/docs/deep")), "a file now");
  EXPECT_EQ(ReadFile(path("share/docs/mine.txt")), "MINE");
  EXPECT_THAT(listed(), ElementsAre("docs docs"));

  fs::remove(path("share/docs/deep"));
  res = restore({ids().at(0)}, Conflict::Replace);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(ReadFile(path("share/docs/report.pdf")), "REPORT");
  EXPECT_EQ(ReadFile(path("share/docs/deep/x.txt")), "X");
  EXPECT_EQ(ReadFile(path("share/docs/mine.txt")), "MINE");
  EXPECT_THAT(listed(), IsEmpty());
  EXPECT_EQ(manifest(), "[]");
}

// A record whose item left the bin by hand is not listed, and never makes a restore replace
// what stands at its place.
TEST_F(BinWork, RecordsWithoutTheirItemTouchNothing) {
  ASSERT_TRUE(del({"top.txt"}));
  const std::string id = ids().at(0);
  fs::remove_all(path(fmt::format("share/{}/{}", kBin, id)));
  WriteFile(path("share/top.txt"), "NEW");
  EXPECT_THAT(listed(), IsEmpty());
  auto res = restore({id}, Conflict::Replace);
  ASSERT_TRUE(res);
  EXPECT_THAT(*res, IsEmpty());
  EXPECT_EQ(ReadFile(path("share/top.txt")), "NEW");
}

// The records a helper holds between requests are used only while the manifest is the file it
// wrote: one changed by another helper (or by hand, even at the same size) is read again, and
// what the held records write is the manifest a full read and write would give.
TEST_F(BinWork, HeldRecordsFollowAManifestChangedElsewhere) {
  const std::string manifestPath = path(fmt::format("share/{}/manifest.json", kBin));
  ASSERT_TRUE(del({"top.txt"}));
  ASSERT_TRUE(del({"docs/report.pdf"}));
  // Another helper purges the first record and its item.
  auto rootDir = paths::Root::Open(path("share"));
  ASSERT_TRUE(rootDir);
  auto records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  fs::remove_all(path(fmt::format("share/{}/{}", kBin, records->front().ID)));
  records->erase(records->begin());
  ASSERT_TRUE(writeManifest(*rootDir, *records));
  ASSERT_TRUE(del({"other/report.pdf"}));
  EXPECT_THAT(listed(), ElementsAre("report.pdf other/report.pdf", "report.pdf docs/report.pdf"));
  // The same bytes written again by hand in place (same size, same inode): read again.
  records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  std::string text = manifest();
  const auto at = text.find("docs/report.pdf");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "DOCS");
  {
    std::ofstream out(manifestPath, std::ios::in | std::ios::out | std::ios::binary);
    out << text;
  }
  ASSERT_TRUE(del({"docs/deep/x.txt"}));
  EXPECT_NE(manifest().find("DOCS/report.pdf"), std::string::npos);
  // What the held records wrote is what the manifest's own encoder writes of them.
  records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 3u);
  const std::string written = manifest();
  ASSERT_TRUE(writeManifest(*rootDir, *records));
  EXPECT_EQ(manifest(), written);
}

// A manifest write that fails leaves nothing believed that is not on disk: the next change
// starts from the manifest as it is.
TEST_F(BinWork, AFailedManifestWriteIsNotBelieved) {
  ASSERT_TRUE(del({"top.txt"}));
  // The manifest's bytes are the only write of a delete of one file into the bin.
  paths::faults::Arm({.nth = 0});
  ASSERT_TRUE(del({"other/report.pdf"}));
  const auto calls = paths::faults::Disarm();
  ASSERT_TRUE(restore({ids().at(0)}));
  const auto write = std::find(calls.begin(), calls.end(), "write");
  ASSERT_NE(write, calls.end());
  const int nth = static_cast<int>(write - calls.begin()) + 1;
  const std::string before = manifest();
  paths::faults::Arm({.nth = nth, .err = ENOSPC});
  auto res = del({"other/report.pdf"});
  paths::faults::Disarm();
  EXPECT_GE(answer(res).status, 500);
  EXPECT_EQ(manifest(), before);
  EXPECT_EQ(ReadFile(path("share/other/report.pdf")), "OTHER");
  ASSERT_TRUE(del({"docs/report.pdf"}));
  EXPECT_THAT(listed(), ElementsAre("report.pdf docs/report.pdf", "top.txt top.txt"));
  EXPECT_EQ(manifest().find("other/report.pdf"), std::string::npos);
}

TEST_F(BinWork, UndecodableManifestChangesNothing) {
  fs::create_directories(path(fmt::format("share/{}", kBin)));
  WriteFile(path(fmt::format("share/{}/manifest.json", kBin)), "[{\"id\": ");
  for (bool forever : {false, true}) {
    auto res = del({"top.txt"}, forever);
    EXPECT_EQ(answer(res).status, 500) << forever;
    EXPECT_EQ(answer(res).message, "Vantry Connect could not do that");
  }
  EXPECT_EQ(answer(restore({"x"})).status, 500);
  EXPECT_EQ(answer(purge({"x"})).status, 500);
  EXPECT_EQ(answer(bin->List(caller, root)).status, 500);
  EXPECT_EQ(ReadFile(path("share/top.txt")), "TOP");
  EXPECT_EQ(manifest(), "[{\"id\": ");
}

TEST_F(BinWork, PurgeWithoutABinWritesAnEmptyManifest) {
  auto res = purge({"abc"});
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, 0);
  EXPECT_EQ(manifest(), "[]");
}

// A link planted at the bin's name or at the manifest is never followed out of the folder.
TEST_F(BinWork, PlantedLinksAreNeverFollowed) {
  fs::create_directories(path("outside"));
  WriteFile(path("outside/manifest.json"), "[]");
  fs::create_symlink(path("outside"), path(std::string("share/") + std::string(kBin)));
  EXPECT_EQ(answer(del({"top.txt"})).status, 500);
  EXPECT_EQ(answer(purge({})).status, 500);
  EXPECT_EQ(ReadFile(path("share/top.txt")), "TOP");
  fs::remove(path(std::string("share/") + std::string(kBin)));
  fs::create_directories(path(std::string("share/") + std::string(kBin)));
  fs::create_symlink(path("outside/manifest.json"), path(fmt::format("share/{}/manifest.json", kBin)));
  EXPECT_EQ(answer(del({"top.txt"})).status, 500);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(path("outside"))) outside.push_back(e.path().filename());
  EXPECT_THAT(outside, ElementsAre("manifest.json"));
  EXPECT_EQ(ReadFile(path("outside/manifest.json")), "[]");
}

// A bin with a manifest takes deletes through its journal: the manifest stays the file it was,
// every reader of this helper sees the added records, and folding writes what the manifest's
// own encoder writes of them. Any change other than an addition writes the manifest whole.
TEST_F(BinWork, AJournalHoldsAdditionsUntilItIsFolded) {
  BinTestAccess::foldIdle(*bin) = std::chrono::hours(24);
  BinTestAccess::journalFrom(*bin) = 1;
  const fs::path journal = path(fmt::format("share/{}/{}", kBin, kJournal));
  auto rootDir = paths::Root::Open(path("share"));
  ASSERT_TRUE(rootDir);
  auto names = [&] {
    std::vector<std::string> out;
    auto records = readManifest(*rootDir);
    EXPECT_TRUE(records) << records.error().text;
    for (const auto& r : records ? *records : std::vector<recycled>{}) out.push_back(r.From);
    return out;
  };
  ASSERT_TRUE(del({"top.txt"}));  // no manifest yet: written whole
  EXPECT_FALSE(fs::exists(journal));
  const std::string first = manifest();
  ASSERT_TRUE(del({"docs/report.pdf"}));
  ASSERT_TRUE(del({"other/report.pdf"}));
  EXPECT_EQ(manifest(), first);
  const std::string lines = ReadFile(journal);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_TRUE(lines.ends_with("}\n")) << lines;
  EXPECT_THAT(names(), ElementsAre("top.txt", "docs/report.pdf", "other/report.pdf"));
  EXPECT_EQ(listed().size(), 3u);

  bin->FoldJournals();
  EXPECT_FALSE(fs::exists(journal));
  const std::string folded = manifest();
  auto records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  ASSERT_TRUE(writeManifest(*rootDir, *records));
  EXPECT_EQ(manifest(), folded);

  // A restore writes the manifest whole and ends the journal.
  ASSERT_TRUE(del({"docs/deep/x.txt"}));
  EXPECT_TRUE(fs::exists(journal));
  std::string docs;
  records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  for (const auto& r : *records)
    if (r.From == "docs/report.pdf") docs = r.ID;
  ASSERT_TRUE(restore({docs}));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(ReadFile(path("share/docs/report.pdf")), "REPORT");
  auto onDisk = base::ParseJSON(manifest());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->as_array().size(), 3u);
  EXPECT_THAT(names(), ElementsAre("top.txt", "other/report.pdf", "docs/deep/x.txt"));
}

// What a crash can leave in a journal reads as the records that were answered: a line cut
// short, a line that does not decode and a record the manifest already holds (a fold cut short)
// are left out, and a record whose item never reached the bin is kept like any such record
// (never listed); the first read folds the rest into the manifest.
TEST_F(BinWork, AJournalLeftByACrashReadsAsTheAnsweredRecords) {
  BinTestAccess::foldIdle(*bin) = std::chrono::hours(24);
  BinTestAccess::journalFrom(*bin) = 1;
  const fs::path journal = path(fmt::format("share/{}/{}", kBin, kJournal));
  ASSERT_TRUE(del({"top.txt"}));
  ASSERT_TRUE(del({"docs/report.pdf"}));
  const std::string answered = ReadFile(journal);
  auto top = base::ParseJSON(manifest());
  ASSERT_TRUE(top);
  const std::string repeated = base::EncodeJSON(top->as_array().at(0));
  recycled never{randomID(), "ghost.txt", "ghost.txt", "file", 1, base::Time(std::chrono::seconds(1704164645))};
  const std::string ghost = base::EncodeJSON(ToJSON(never));
  WriteFile(journal, answered + repeated + "\nnot a record\n" + ghost + "\n" + answered.substr(0, 40));
  EXPECT_THAT(listed(), ElementsAre("report.pdf docs/report.pdf", "top.txt top.txt"));
  EXPECT_FALSE(fs::exists(journal));
  auto onDisk = base::ParseJSON(manifest());
  ASSERT_TRUE(onDisk);
  std::vector<std::string> folded;
  for (const auto& r : onDisk->as_array()) folded.emplace_back(r.as_object().at("from").as_string());
  EXPECT_THAT(folded, ElementsAre("top.txt", "docs/report.pdf", "ghost.txt"));
  ASSERT_TRUE(del({"other/report.pdf"}));
  EXPECT_EQ(listed().size(), 3u);
}

// A record edited by hand that would bring its item back as the bin itself, or into the bin,
// is refused before anything moves: the bin and every record in it stay.
TEST_F(BinWork, HandEditedRecordsNeverReachTheBin) {
  struct Edit {
    std::string name, from;
  };
  const Edit edits[] = {{std::string(kBin), std::string(kBin)},
                        {".VANTRY-HELPER-RECYCLE", ".VANTRY-HELPER-RECYCLE"},
                        {"top.txt", std::string(kBin) + "/top.txt"}};
  for (const auto& e : edits) {
    WriteFile(path("share/top.txt"), "TOP");
    ASSERT_TRUE(del({"top.txt"}));
    auto records = base::ParseJSON(manifest());
    ASSERT_TRUE(records);
    auto& newest = records->as_array().back().as_object();  // a delete appends its record
    const std::string id(newest.at("id").as_string());
    newest["name"] = e.name;
    newest["from"] = e.from;
    WriteFile(path(fmt::format("share/{}/manifest.json", kBin)), base::EncodeJSON(*records));
    if (e.name != "top.txt")
      fs::rename(path(fmt::format("share/{}/{}/top.txt", kBin, id)),
                 path(fmt::format("share/{}/{}/{}", kBin, id, e.name)));
    const auto before = base::ParseJSON(manifest());
    for (Conflict mode : {Conflict::Replace, Conflict::KeepBoth, Conflict::Fail}) {
      auto res = restore({id}, mode);
      EXPECT_EQ(answer(res).status, 400) << e.name << " " << int(mode);
      EXPECT_EQ(answer(res).message, "That name is kept by Vantry") << e.name << " " << int(mode);
    }
    EXPECT_EQ(base::ParseJSON(manifest()).value(), before.value()) << e.name;
    EXPECT_TRUE(fs::exists(path(fmt::format("share/{}/{}/{}", kBin, id, e.name)))) << e.name;
    EXPECT_EQ(ids().size(), 1u + (&e - edits)) << e.name;
  }
}

// A delete that is refused changes nothing on disk: no bin and no manifest where the shared
// folder had none, and the bin as it was where it had one.
TEST_F(BinWork, ARefusedDeleteChangesNothing) {
  auto treeOf = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path("share"))) out.insert(e.path().string());
    return out;
  };
  // The calls of one delete into a new bin and into one that exists, counted: the last rename
  // moves the item into the bin.
  fs::create_directories(path("spare"));
  const std::string spare = share("spare");
  std::map<bool, int> moveCall;
  for (bool hadBin : {false, true}) {
    WriteFile(path("spare/a.txt"), "A");
    paths::faults::Arm({.nth = 0});
    ASSERT_TRUE(del({"a.txt"}, false, spare));
    const auto calls = paths::faults::Disarm();
    const auto move = std::find(calls.rbegin(), calls.rend(), "renameat");
    ASSERT_NE(move, calls.rend());
    moveCall[hadBin] = static_cast<int>(calls.rend() - move);
  }

  for (bool hadBin : {false, true}) {
    SCOPED_TRACE(hadBin ? "with a bin" : "without a bin");
    if (hadBin) {
      ASSERT_TRUE(del({"top.txt"}));
    }
    const auto before = treeOf();
    const std::string manifestBefore = hadBin ? manifest() : "";
    paths::faults::Arm({.nth = moveCall[hadBin], .err = EACCES});
    auto res = del({"docs/report.pdf"});
    paths::faults::Disarm();
    EXPECT_EQ(answer(res).status, 403);
    EXPECT_EQ(treeOf(), before);
    EXPECT_EQ(hadBin ? manifest() : "", manifestBefore);
    EXPECT_EQ(listed(), hadBin ? std::vector<std::string>{"top.txt top.txt"} : std::vector<std::string>{});
  }
}

// The bin of a shared folder whose folder has vanished is a bin without records: listed empty,
// purged with nothing to count, and nothing made where the folder was.
TEST_F(BinWork, AVanishedSharedFolderHasAnEmptyBin) {
  ASSERT_TRUE(del({"top.txt"}));
  fs::remove_all(path("share"));
  auto list = bin->List(caller, root);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
  for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{"0123456789abcdef"}}) {
    auto res = purge(ids);
    ASSERT_TRUE(res) << ids.size();
    EXPECT_EQ(*res, 0) << ids.size();
  }
  EXPECT_FALSE(fs::exists(path("share")));
  EXPECT_EQ(answer(purge({}, "r_nothing")).status, 404);
}

// A purge counts every record it removes, also those whose items were removed by hand.
TEST_F(BinWork, PurgeCountsRecordsWhoseItemsAreAlreadyGone) {
  for (const char* p : {"top.txt", "docs/report.pdf", "other/report.pdf"}) {
    ASSERT_TRUE(del({p}));
  }
  const std::vector<std::string> all = ids();  // newest first
  ASSERT_EQ(all.size(), 3u);
  fs::remove_all(path(fmt::format("share/{}/{}", kBin, all[2])));         // the id folder too
  fs::remove(path(fmt::format("share/{}/{}/report.pdf", kBin, all[1])));  // only the item
  EXPECT_THAT(listed(), ElementsAre("report.pdf other/report.pdf"));
  auto res = purge({all[2], all[1]});
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, 2);
  EXPECT_FALSE(fs::exists(path(fmt::format("share/{}/{}", kBin, all[1]))));
  EXPECT_EQ(manifest().find(all[1]), std::string::npos);
  EXPECT_EQ(manifest().find(all[2]), std::string::npos);
  res = purge({});
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, 1);
}
