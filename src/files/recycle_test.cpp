// The recycle bin through the HTTP API: its life from the first delete to a purge, the
// manifest's form, restores under each mode, a manifest that does not decode, one bin for two
// accounts, links planted or swapped, and a delete killed at random moments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "files/filetest.h"
#include "files/recycle.h"
#include "paths/sys.h"

using namespace server;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBin = ".vantry-helper-recycle";

class Bin : public FileService {
 protected:
  Bin() {
    fs::create_directories(path("share/docs/deep"));
    fs::create_directories(path("share/other"));
    WriteFile(path("share/docs/report.pdf"), "REPORT");
    WriteFile(path("share/other/report.pdf"), "OTHER");
    WriteFile(path("share/docs/deep/x.txt"), "X");
    WriteFile(path("share/top.txt"), "TOP");
    root = share("share");
  }
  http::ClientResponse post(std::string_view route, const std::string& members, const std::string& rootID = "") {
    return s.Do("POST", fmt::format("/v1/{}", route), {s.Bearer(token), {"Content-Type", "application/json"}},
                fmt::format("{{\"root\":\"{}\",{}}}", rootID.empty() ? root : rootID, members));
  }
  // The bin's records as listed, newest first: "name from".
  std::vector<std::string> listed() {
    auto res = s.Do("GET", fmt::format("/v1/recycle?root={}", root), {s.Bearer(token)});
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    const auto v = parse(res);
    for (const auto& item : v.as_object().at("items").as_array())
      out.push_back(fmt::format("{} {}", std::string(item.as_object().at("name").as_string()),
                                std::string(item.as_object().at("from").as_string())));
    return out;
  }
  std::vector<std::string> ids() {
    auto res = s.Do("GET", fmt::format("/v1/recycle?root={}", root), {s.Bearer(token)});
    std::vector<std::string> out;
    const auto v = parse(res);
    for (const auto& item : v.as_object().at("items").as_array())
      out.emplace_back(item.as_object().at("id").as_string());
    return out;
  }
  std::string manifest() { return ReadFile(path(fmt::format("share/{}/manifest.json", kBin))); }
  std::string root;
};

}  // namespace

TEST_F(Bin, FirstDeleteMakesTheBinAndAWellFormedManifest) {
  EXPECT_THAT(listed(), IsEmpty());
  s.srv().now = [] { return base::Time(std::chrono::seconds(1704164645)); };
  token = s.Token("owner-a");
  auto res = post("delete", R"("paths":["docs/report.pdf"])");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"deleted\":1,\"permanent\":false}\n");
  EXPECT_FALSE(fs::exists(path("share/docs/report.pdf")));
  const std::string id = ids().at(0);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadFile(path(fmt::format("share/{}/{}/report.pdf", kBin, id))), "REPORT");
  EXPECT_EQ(manifest(), fmt::format(R"([
  {{
    "id": "{}",
    "name": "report.pdf",
    "from": "docs/report.pdf",
    "type": "file",
    "size": 6,
    "deletedAt": "2024-01-02T03:04:05Z"
  }}
])",
                                    id));
  struct stat st;
  ASSERT_EQ(::stat(path(fmt::format("share/{}/manifest.json", kBin)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path(fmt::format("share/{}", kBin)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(022)));
  EXPECT_FALSE(fs::exists(path(fmt::format("share/{}/manifest.json.tmp", kBin))));
  // Hidden from the top listing.
  auto top = call("list", root, "");
  EXPECT_EQ(top.body.find(kBin), std::string::npos) << top.body;
  // A permanent delete leaves no record and does not rewrite the manifest; a link goes, never
  // what it leads to.
  fs::create_symlink("top.txt", path("share/ln"));
  const std::string before = manifest();
  res = post("delete", R"("paths":["ln"],"permanent":true)");
  EXPECT_EQ(res.body, "{\"deleted\":1,\"permanent\":true}\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("share/ln"))));
  EXPECT_EQ(ReadFile(path("share/top.txt")), "TOP");
  res = post("delete", R"("path":"top.txt","permanent":true)");
  EXPECT_EQ(res.body, "{\"deleted\":1,\"permanent\":true}\n");
  EXPECT_FALSE(fs::exists(path("share/top.txt")));
  EXPECT_EQ(manifest(), before);
  // Purging everything leaves "[]" and the bin folder.
  res = post("recycle/purge", R"("ids":[])");
  EXPECT_EQ(res.body, "{\"purged\":1}\n");
  EXPECT_EQ(manifest(), "[]");
  EXPECT_FALSE(fs::exists(path(fmt::format("share/{}/{}", kBin, id))));
}

TEST_F(Bin, RefusalsAndTheirTexts) {
  fs::create_directories(path(std::string("share/") + std::string(kBin)));
  WriteFile(path(fmt::format("share/{}/stray", kBin)), "s");
  struct Case {
    std::string route, members;
    int status;
    std::string message;
  } cases[] = {
      {"delete", R"("paths":[""])", 400, "A shared folder itself cannot be deleted"},
      {"delete", R"("paths":["../share"])", 400, "A shared folder itself cannot be deleted"},
      {"delete", R"("paths":[".vantry-helper-recycle"])", 400, "Use the Recycle Bin to delete these for good"},
      {"delete", R"("paths":[".vantry-helper-recycle/stray"],"permanent":true)", 400,
       "Use the Recycle Bin to delete these for good"},
      {"delete", R"("paths":[])", 400, "Choose what to delete"},
      {"delete", R"("paths":7)", 400, "Send root and paths"},
      {"delete", R"("paths":["gone"])", 404, "The file or folder was not found"},
      {"recycle/restore", R"("ids":[])", 400, "Choose what to restore"},
      {"recycle/restore", R"("ids":"x")", 400, "Choose what to restore"},
      {"recycle/purge", R"("ids":{})", 400, "Send root and ids"},
  };
  for (const auto& c : cases) {
    auto res = post(c.route, c.members);
    EXPECT_EQ(res.status, c.status) << c.route << " " << c.members << ": " << res.body;
    EXPECT_EQ(message(res), c.message) << c.route << " " << c.members;
  }
  for (const char* route : {"delete", "recycle/restore", "recycle/purge"}) {
    auto res = post(route, R"("paths":["top.txt"],"ids":["x"])", "r_unknown");
    EXPECT_EQ(res.status, 404) << route;
    EXPECT_EQ(message(res), "That shared folder is not on this device");
  }
  EXPECT_TRUE(fs::exists(path(fmt::format("share/{}/stray", kBin))));
}

TEST_F(Bin, RestoresUnderEachMode) {
  ASSERT_EQ(post("delete", R"("paths":["docs/report.pdf","docs/deep","other/report.pdf"])").status, 200);
  EXPECT_THAT(listed(), testing::UnorderedElementsAre("report.pdf docs/report.pdf", "report.pdf other/report.pdf",
                                                      "deep docs/deep"));
  // Ids that match no record change nothing.
  const std::string before = manifest();
  auto res = post("recycle/restore", R"("ids":["0000000000000000"])");
  EXPECT_EQ(res.body, "{\"items\":[]}\n");
  EXPECT_EQ(manifest(), before);

  // The former folder was removed meanwhile: it comes back, and each item of the same name
  // returns to its own place, in the manifest's order, until other/report.pdf finds its name
  // taken under "fail".
  fs::remove_all(path("share/docs"));
  WriteFile(path("share/other/report.pdf"), "NEW OTHER");
  auto all = ids();
  res = post("recycle/restore", fmt::format(R"("ids":["{}","{}","{}"])", all[0], all[1], all[2]));
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(message(res), "A file or folder with that name already exists");
  EXPECT_EQ(ReadFile(path("share/other/report.pdf")), "NEW OTHER");
  EXPECT_THAT(listed(), ElementsAre("report.pdf other/report.pdf"));
  EXPECT_EQ(ReadFile(path("share/docs/report.pdf")), "REPORT");
  EXPECT_EQ(ReadFile(path("share/docs/deep/x.txt")), "X");

  res = post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"keep_both")", ids().at(0)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"("id":"other/report (2).pdf")"), std::string::npos) << res.body;
  EXPECT_EQ(ReadFile(path("share/other/report (2).pdf")), "OTHER");
  EXPECT_EQ(manifest(), "[]");

  // "replace": a file over a file.
  ASSERT_EQ(post("delete", R"("paths":["other/report.pdf"])").status, 200);
  WriteFile(path("share/other/report.pdf"), "NEWER");
  res = post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"replace")", ids().at(0)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(ReadFile(path("share/other/report.pdf")), "NEW OTHER");
}

// "replace" of a folder merges it into the folder in place; a merge that cannot finish (here
// a folder in the bin where a file stands) leaves the folder in place as it was, and the item
// and its record in the bin.
TEST_F(Bin, RestoringAFolderUnderReplaceMergesOrChangesNothing) {
  ASSERT_EQ(post("delete", R"("paths":["docs"])").status, 200);
  fs::create_directories(path("share/docs"));
  WriteFile(path("share/docs/report.pdf"), "NEWER");
  WriteFile(path("share/docs/mine.txt"), "MINE");
  WriteFile(path("share/docs/deep"), "a file now");
  auto res = post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"replace")", ids().at(0)));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(ReadFile(path("share/docs/report.pdf")), "NEWER");
  EXPECT_EQ(ReadFile(path("share/docs/deep")), "a file now");
  EXPECT_EQ(ReadFile(path("share/docs/mine.txt")), "MINE");
  EXPECT_THAT(listed(), ElementsAre("docs docs"));

  fs::remove(path("share/docs/deep"));
  res = post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"replace")", ids().at(0)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(ReadFile(path("share/docs/report.pdf")), "REPORT");
  EXPECT_EQ(ReadFile(path("share/docs/deep/x.txt")), "X");
  EXPECT_EQ(ReadFile(path("share/docs/mine.txt")), "MINE");
  EXPECT_THAT(listed(), IsEmpty());
  EXPECT_EQ(manifest(), "[]");
}

// A record whose item left the bin by hand is not listed, and never makes a restore replace
// what stands at its place.
TEST_F(Bin, RecordsWithoutTheirItemTouchNothing) {
  ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
  const std::string id = ids().at(0);
  fs::remove_all(path(fmt::format("share/{}/{}", kBin, id)));
  WriteFile(path("share/top.txt"), "NEW");
  EXPECT_THAT(listed(), IsEmpty());
  auto res = post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"replace")", id));
  EXPECT_EQ(res.body, "{\"items\":[]}\n");
  EXPECT_EQ(ReadFile(path("share/top.txt")), "NEW");
}

// The records a helper holds between requests are used only while the manifest is the file it
// wrote: one changed by another helper (or by hand, even at the same size) is read again, and
// what the held records write is the manifest a full read and write would give.
TEST_F(Bin, HeldRecordsFollowAManifestChangedElsewhere) {
  const std::string manifestPath = path(fmt::format("share/{}/manifest.json", kBin));
  ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
  ASSERT_EQ(post("delete", R"("paths":["docs/report.pdf"])").status, 200);
  // Another helper purges the first record and its item.
  auto rootDir = paths::Root::Open(path("share"));
  ASSERT_TRUE(rootDir);
  auto records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  fs::remove_all(path(fmt::format("share/{}/{}", kBin, records->front().ID)));
  records->erase(records->begin());
  ASSERT_TRUE(writeManifest(*rootDir, *records));
  ASSERT_EQ(post("delete", R"("paths":["other/report.pdf"])").status, 200);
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
  ASSERT_EQ(post("delete", R"("paths":["docs/deep/x.txt"])").status, 200);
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
TEST_F(Bin, AFailedManifestWriteIsNotBelieved) {
  ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
  // The manifest's bytes are the only write of a delete of one file into the bin.
  paths::faults::Arm({.nth = 0});
  ASSERT_EQ(post("delete", R"("paths":["other/report.pdf"])").status, 200);
  const auto calls = paths::faults::Disarm();
  ASSERT_EQ(post("recycle/restore", fmt::format(R"("ids":["{}"])", ids().at(0))).status, 200);
  const auto write = std::find(calls.begin(), calls.end(), "write");
  ASSERT_NE(write, calls.end());
  const int nth = static_cast<int>(write - calls.begin()) + 1;
  const std::string before = manifest();
  paths::faults::Arm({.nth = nth, .err = ENOSPC});
  auto res = post("delete", R"("paths":["other/report.pdf"])");
  paths::faults::Disarm();
  EXPECT_GE(res.status, 500) << res.body;
  EXPECT_EQ(manifest(), before);
  EXPECT_EQ(ReadFile(path("share/other/report.pdf")), "OTHER");
  ASSERT_EQ(post("delete", R"("paths":["docs/report.pdf"])").status, 200);
  EXPECT_THAT(listed(), ElementsAre("report.pdf docs/report.pdf", "top.txt top.txt"));
  EXPECT_EQ(manifest().find("other/report.pdf"), std::string::npos);
}

TEST_F(Bin, UndecodableManifestChangesNothing) {
  fs::create_directories(path(fmt::format("share/{}", kBin)));
  WriteFile(path(fmt::format("share/{}/manifest.json", kBin)), "[{\"id\": ");
  for (const char* members : {R"("paths":["top.txt"])", R"("paths":["top.txt"],"permanent":true)"}) {
    auto res = post("delete", members);
    EXPECT_EQ(res.status, 500) << members;
    EXPECT_EQ(message(res), "Vantry Connect could not do that");
  }
  for (const char* route : {"recycle/restore", "recycle/purge"}) {
    auto res = post(route, R"("ids":["x"])");
    EXPECT_EQ(res.status, 500) << route;
  }
  EXPECT_EQ(s.Do("GET", fmt::format("/v1/recycle?root={}", root), {s.Bearer(token)}).status, 500);
  EXPECT_EQ(ReadFile(path("share/top.txt")), "TOP");
  EXPECT_EQ(manifest(), "[{\"id\": ");
}

TEST_F(Bin, PurgeWithoutABinWritesAnEmptyManifest) {
  auto res = post("recycle/purge", R"("ids":["abc"])");
  EXPECT_EQ(res.body, "{\"purged\":0}\n");
  EXPECT_EQ(manifest(), "[]");
}

// The bin belongs to the folder: two accounts sharing it see and change one bin.
TEST_F(Bin, OneBinForTwoAccounts) {
  const std::string tokenB = s.Link("l_b", "owner-b");
  auto rootB = s.store().AddRoot(path("share"), "", "l_b");
  ASSERT_TRUE(rootB);
  ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
  auto res = s.Do("GET", fmt::format("/v1/recycle?root={}", rootB->ID), {s.Bearer(tokenB)});
  EXPECT_NE(res.body.find("\"from\":\"top.txt\""), std::string::npos) << res.body;
  res = s.Do("POST", "/v1/recycle/purge", {s.Bearer(tokenB)}, fmt::format(R"({{"root":"{}"}})", rootB->ID));
  EXPECT_EQ(res.body, "{\"purged\":1}\n");
  EXPECT_THAT(listed(), IsEmpty());
}

// A link planted at the bin's name or at the manifest is never followed out of the folder.
TEST_F(Bin, PlantedLinksAreNeverFollowed) {
  fs::create_directories(path("outside"));
  WriteFile(path("outside/manifest.json"), "[]");
  fs::create_symlink(path("outside"), path(std::string("share/") + std::string(kBin)));
  for (const char* route : {"delete", "recycle/purge"}) {
    auto res = post(route, R"("paths":["top.txt"])");
    EXPECT_EQ(res.status, 500) << route << ": " << res.body;
  }
  EXPECT_EQ(ReadFile(path("share/top.txt")), "TOP");
  fs::remove(path(std::string("share/") + std::string(kBin)));
  fs::create_directories(path(std::string("share/") + std::string(kBin)));
  fs::create_symlink(path("outside/manifest.json"), path(fmt::format("share/{}/manifest.json", kBin)));
  EXPECT_EQ(post("delete", R"("paths":["top.txt"])").status, 500);
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(path("outside"))) outside.push_back(e.path().filename());
  EXPECT_THAT(outside, ElementsAre("manifest.json"));
  EXPECT_EQ(ReadFile(path("outside/manifest.json")), "[]");
}

// A folder of the shared folder is exchanged with a link to outside while deletes, restores
// and purges run through it: nothing outside is touched.
TEST_F(Bin, SwappedLinkNeverLeadsTheBinOut) {
  fs::create_directories(path("outside/victim"));
  WriteFile(path("outside/marker.txt"), "SECRET");
  WriteFile(path("outside/victim/marker.txt"), "SECRET");
  fs::create_directories(path("share/sw/victim"));
  fs::create_symlink(path("outside"), path("share/alt"));
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string a = path("share/sw"), b = path("share/alt");
    while (!done.load()) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  auto client = [&](int who) {
    for (int i = 0; i < 30; ++i) {
      // Through the service: a write of the test itself would follow the swapped link.
      (void)s.Do("PUT", fmt::format("/v1/file?root={}&path=sw&name=marker-{}.txt&conflict=replace", root, who),
                 {s.Bearer(token)}, "inner");
      (void)post("delete", fmt::format(R"("paths":["sw/marker-{}.txt"])", who));
      (void)post("delete", R"("paths":["sw/marker.txt"])");
      (void)post("delete", R"("paths":["sw/victim/marker.txt"],"permanent":true)");
      (void)post("delete", R"("paths":["sw/victim"])");
      auto all = ids();
      if (!all.empty()) (void)post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"replace")", all.back()));
      if (i % 10 == 9) (void)post("recycle/purge", R"("ids":[])");
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client, i);
  for (auto& c : clients) c.join();
  done = true;
  swapper.join();
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(path("outside")))
    outside.push_back(e.path().string().substr(path("outside").size()));
  std::sort(outside.begin(), outside.end());
  EXPECT_THAT(outside, ElementsAre("/marker.txt", "/victim", "/victim/marker.txt"));
  EXPECT_EQ(ReadFile(path("outside/marker.txt")), "SECRET");
  EXPECT_EQ(ReadFile(path("outside/victim/marker.txt")), "SECRET");
}

// A bin with a manifest takes deletes through its journal: the manifest stays the file it was,
// every reader of this helper sees the added records, and folding writes what the manifest's
// own encoder writes of them. Any change other than an addition writes the manifest whole.
TEST_F(Bin, AJournalHoldsAdditionsUntilItIsFolded) {
  ServerTestAccess::foldIdle(s.srv()) = std::chrono::hours(24);
  ServerTestAccess::journalFrom(s.srv()) = 1;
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
  ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);  // no manifest yet: written whole
  EXPECT_FALSE(fs::exists(journal));
  const std::string first = manifest();
  ASSERT_EQ(post("delete", R"("paths":["docs/report.pdf"])").status, 200);
  ASSERT_EQ(post("delete", R"("paths":["other/report.pdf"])").status, 200);
  EXPECT_EQ(manifest(), first);
  const std::string lines = ReadFile(journal);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_TRUE(lines.ends_with("}\n")) << lines;
  EXPECT_THAT(names(), ElementsAre("top.txt", "docs/report.pdf", "other/report.pdf"));
  EXPECT_EQ(listed().size(), 3u);

  ServerTestAccess::foldJournals(s.srv());
  EXPECT_FALSE(fs::exists(journal));
  const std::string folded = manifest();
  auto records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  ASSERT_TRUE(writeManifest(*rootDir, *records));
  EXPECT_EQ(manifest(), folded);

  // A restore writes the manifest whole and ends the journal.
  ASSERT_EQ(post("delete", R"("paths":["docs/deep/x.txt"])").status, 200);
  EXPECT_TRUE(fs::exists(journal));
  std::string docs;
  records = readManifest(*rootDir);
  ASSERT_TRUE(records);
  for (const auto& r : *records)
    if (r.From == "docs/report.pdf") docs = r.ID;
  ASSERT_EQ(post("recycle/restore", fmt::format(R"("ids":["{}"])", docs)).status, 200);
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
TEST_F(Bin, AJournalLeftByACrashReadsAsTheAnsweredRecords) {
  ServerTestAccess::foldIdle(s.srv()) = std::chrono::hours(24);
  ServerTestAccess::journalFrom(s.srv()) = 1;
  const fs::path journal = path(fmt::format("share/{}/{}", kBin, kJournal));
  ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
  ASSERT_EQ(post("delete", R"("paths":["docs/report.pdf"])").status, 200);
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
  ASSERT_EQ(post("delete", R"("paths":["other/report.pdf"])").status, 200);
  EXPECT_EQ(listed().size(), 3u);
}

// A delete of 200 items killed at random moments: every item that left its folder is in the
// bin with its record, every record leads to its item, and the manifest always parses.
// With the journal, the items go in requests of ten, each appended to the journal, which the
// service folds into the manifest as soon as the bin is quiet, so kills land in appends and folds.
TEST(BinCrash, KilledDeleteLosesNoRecord) {
  constexpr int kItems = 200, kRuns = 20, kPerRequest = 10;
  std::mt19937 rng(12345);
  int midway = 0;
  for (int run = 0; run < 2 * kRuns; ++run) {
    const bool journal = run >= kRuns;
    testsupport::TempDir share;
    std::string paths;
    for (int i = 0; i < kItems; ++i) {
      WriteFile(share / fmt::format("f{}", i), "x");
      paths += fmt::format("{}\"f{}\"", i ? "," : "", i);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      TestService s;
      const std::string token = s.Link("l_a", "owner-a");
      auto root = s.store().AddRoot(share.path(), "", "l_a");
      // Its own folder goes to the parent, which removes it once this process is killed.
      const std::string own = s.dir().path() + "\n";
      (void)::write(ready[1], own.data(), own.size());
      if (!journal) {
        (void)s.Do("POST", "/v1/delete", {s.Bearer(token)},
                   fmt::format(R"({{"root":"{}","paths":[{}]}})", root->ID, paths));
        ::_exit(0);
      }
      ServerTestAccess::journalFrom(s.srv()) = 1;
      ServerTestAccess::foldIdle(s.srv()) = std::chrono::milliseconds(0);
      for (int i = 0; i < kItems; i += kPerRequest) {
        std::string some;
        for (int j = i; j < i + kPerRequest; ++j) some += fmt::format("{}\"f{}\"", j > i ? "," : "", j);
        (void)s.Do("POST", "/v1/delete", {s.Bearer(token)},
                   fmt::format(R"({{"root":"{}","paths":[{}]}})", root->ID, some));
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    std::string own;
    for (char c; ::read(ready[0], &c, 1) == 1 && c != '\n';) own += c;
    ::close(ready[0]);
    ASSERT_FALSE(own.empty());
    // Half the runs at any moment of the request, half once the bin exists, while items move.
    if (run % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(rng)));
    } else {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!fs::exists(share / ".vantry-helper-recycle/manifest.json") && std::chrono::steady_clock::now() < end) {}
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, journal ? 60000 : 1500)(rng)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(own);

    auto rootDir = paths::Root::Open(share.path());
    ASSERT_TRUE(rootDir);
    const std::string raw = ReadFile(share / ".vantry-helper-recycle/manifest.json");
    if (!raw.empty()) {
      ASSERT_TRUE(base::ParseJSON(raw)) << raw;
    }
    auto records = readManifest(*rootDir);
    ASSERT_TRUE(records) << records.error().text;
    std::set<std::string> recorded;
    for (const auto& r : *records) {
      recorded.insert(r.Name);
      EXPECT_TRUE(fs::exists(share / fmt::format(".vantry-helper-recycle/{}/{}", r.ID, r.Name))) << r.Name;
    }
    int gone = 0;
    for (int i = 0; i < kItems; ++i) {
      const std::string name = fmt::format("f{}", i);
      if (fs::exists(share / name)) continue;
      ++gone;
      EXPECT_TRUE(recorded.contains(name))
          << "run " << run << (journal ? " (journal)" : "") << ": " << name << " left without a record";
    }
    if (gone > 0 && gone < kItems) ++midway;
  }
  // Not asserted (timing decides), but shown: how many runs were killed half-way.
  std::printf("runs killed half-way: %d of %d\n", midway, 2 * kRuns);
}

// A record edited by hand that would bring its item back as the bin itself, or into the bin,
// is refused before anything moves: the bin and every record in it stay.
TEST_F(Bin, HandEditedRecordsNeverReachTheBin) {
  struct Edit {
    std::string name, from;
  };
  const Edit edits[] = {{std::string(kBin), std::string(kBin)},
                        {".VANTRY-HELPER-RECYCLE", ".VANTRY-HELPER-RECYCLE"},
                        {"top.txt", std::string(kBin) + "/top.txt"}};
  for (const auto& e : edits) {
    WriteFile(path("share/top.txt"), "TOP");
    ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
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
    for (const char* conflict : {"replace", "keep_both", "fail"}) {
      auto res = post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"{}")", id, conflict));
      EXPECT_EQ(res.status, 400) << e.name << " " << conflict << ": " << res.body;
      EXPECT_EQ(message(res), "That name is kept by Vantry") << e.name << " " << conflict;
    }
    EXPECT_EQ(base::ParseJSON(manifest()).value(), before.value()) << e.name;
    EXPECT_TRUE(fs::exists(path(fmt::format("share/{}/{}/{}", kBin, id, e.name)))) << e.name;
    EXPECT_EQ(ids().size(), 1u + (&e - edits)) << e.name;
  }
}

// A delete that is refused changes nothing on disk: no bin and no manifest where the shared
// folder had none, and the bin as it was where it had one.
TEST_F(Bin, ARefusedDeleteChangesNothing) {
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
    ASSERT_EQ(post("delete", R"("paths":["a.txt"])", spare).status, 200);
    const auto calls = paths::faults::Disarm();
    const auto move = std::find(calls.rbegin(), calls.rend(), "renameat");
    ASSERT_NE(move, calls.rend());
    moveCall[hadBin] = static_cast<int>(calls.rend() - move);
  }

  for (bool hadBin : {false, true}) {
    SCOPED_TRACE(hadBin ? "with a bin" : "without a bin");
    if (hadBin) {
      ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
    }
    const auto before = treeOf();
    const std::string manifestBefore = hadBin ? manifest() : "";
    paths::faults::Arm({.nth = moveCall[hadBin], .err = EACCES});
    auto res = post("delete", R"("paths":["docs/report.pdf"])");
    paths::faults::Disarm();
    EXPECT_EQ(res.status, 403) << res.body;
    EXPECT_EQ(treeOf(), before);
    EXPECT_EQ(hadBin ? manifest() : "", manifestBefore);
    EXPECT_EQ(listed(), hadBin ? std::vector<std::string>{"top.txt top.txt"} : std::vector<std::string>{});
  }
}

// The bin of a shared folder whose folder has vanished is a bin without records: listed empty,
// purged with nothing to count, and nothing made where the folder was.
TEST_F(Bin, AVanishedSharedFolderHasAnEmptyBin) {
  ASSERT_EQ(post("delete", R"("paths":["top.txt"])").status, 200);
  fs::remove_all(path("share"));
  auto list = s.Do("GET", fmt::format("/v1/recycle?root={}", root), {s.Bearer(token)});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"items\":[]}\n");
  for (const char* ids : {R"("ids":[])", R"("ids":["0123456789abcdef"])"}) {
    auto res = post("recycle/purge", ids);
    EXPECT_EQ(res.status, 200) << ids;
    EXPECT_EQ(res.body, "{\"purged\":0}\n") << ids;
  }
  EXPECT_FALSE(fs::exists(path("share")));
  EXPECT_EQ(post("recycle/purge", R"("ids":[])", "r_nothing").status, 404);
}

// A purge counts every record it removes, also those whose items were removed by hand.
TEST_F(Bin, PurgeCountsRecordsWhoseItemsAreAlreadyGone) {
  for (const char* p : {"top.txt", "docs/report.pdf", "other/report.pdf"}) {
    ASSERT_EQ(post("delete", fmt::format(R"("paths":["{}"])", p)).status, 200);
  }
  const std::vector<std::string> all = ids();  // newest first
  ASSERT_EQ(all.size(), 3u);
  fs::remove_all(path(fmt::format("share/{}/{}", kBin, all[2])));              // the id folder too
  fs::remove(path(fmt::format("share/{}/{}/report.pdf", kBin, all[1])));       // only the item
  EXPECT_THAT(listed(), ElementsAre("report.pdf other/report.pdf"));
  auto res = post("recycle/purge", fmt::format(R"("ids":["{}","{}"])", all[2], all[1]));
  EXPECT_EQ(res.body, "{\"purged\":2}\n");
  EXPECT_FALSE(fs::exists(path(fmt::format("share/{}/{}", kBin, all[1]))));
  EXPECT_EQ(manifest().find(all[1]), std::string::npos);
  EXPECT_EQ(manifest().find(all[2]), std::string::npos);
  EXPECT_EQ(post("recycle/purge", R"("ids":[])").body, "{\"purged\":1}\n");
}
