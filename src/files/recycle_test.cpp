// The recycle bin through the HTTP API: its life from the first delete to a purge, the
// manifest's form, the refusals and their texts, one bin for two accounts, links swapped while
// requests run, and a delete killed at random moments. The bin's own work, apart from HTTP, is
// tested in bin_test.cpp.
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
#include "files/trees.h"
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
    trees::Bin(s.dir().path());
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

// A restore answers the entries it restored; an id that matches no record answers none.
TEST_F(Bin, RestoreAnswersTheRestoredEntries) {
  ASSERT_EQ(post("delete", R"("paths":["docs/report.pdf"])").status, 200);
  auto res = post("recycle/restore", R"("ids":["0000000000000000"])");
  EXPECT_EQ(res.body, "{\"items\":[]}\n");
  WriteFile(path("share/docs/report.pdf"), "NEW");
  res = post("recycle/restore", fmt::format(R"("ids":["{}"],"conflict":"keep_both")", ids().at(0)));
  ASSERT_EQ(res.status, 200) << res.body;
  const auto items = parse(res).as_object().at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().at("id").as_string(), "docs/report (2).pdf");
  EXPECT_EQ(items[0].as_object().at("name").as_string(), "report (2).pdf");
  EXPECT_EQ(items[0].as_object().at("size").as_int64(), 6);
  EXPECT_EQ(ReadFile(path("share/docs/report (2).pdf")), "REPORT");
  EXPECT_THAT(listed(), IsEmpty());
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
