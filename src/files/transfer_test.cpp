// Move and copy through the HTTP API: the requests' form and the replies, what a copy carries
// over, two shared folders, links swapped while every writing route runs, other volumes and a
// stop. The conflict modes and edge cases of the work itself are writes_test's.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "files/filetest.h"
#include "files/trees.h"
#include "paths/sys.h"

using namespace server;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

using trees::kStamp;

class Transfers : public FileService {
 protected:
  // A fresh tree for each case (trees::Transfer), and share2/.
  void reset() {
    trees::Transfer(s.dir().path());
    fs::remove_all(path("share2"));
    fs::create_directories(path("share2"));
  }
  http::ClientResponse post(std::string_view route, const std::string& members) {
    return s.Do("POST", fmt::format("/v1/{}", route), {s.Bearer(token), {"Content-Type", "application/json"}},
                fmt::format("{{\"root\":\"{}\",\"toRoot\":\"{}\",{}}}", root, toRoot, members));
  }
  // The reply's item ids joined by ",", or its message.
  std::string outcome(const http::ClientResponse& res) {
    auto v = parse(res);
    if (res.status != 200) return std::string(v.as_object().at("customMessage").as_string());
    std::string ids;
    for (const auto& item : v.as_object().at("items").as_array()) {
      if (!ids.empty()) ids += ",";
      ids += item.as_object().at("id").as_string();
    }
    return ids;
  }
  Transfers() {
    reset();
    root = share("share");
    root2 = share("share2");
  }
  std::string root, root2, toRoot;
};

}  // namespace

// The request's form reaches the work as sent: one path or a list, the destination, a new
// name and the conflict mode, and the reply lists the entries in order. The work's own cases
// are writes_test's.
TEST_F(Transfers, RequestFormsAndReplies) {
  struct Case {
    std::string route, members;
    int status;
    std::string want;  // ids joined by ",", or the message
    std::vector<std::string> there, gone;  // afterwards, below share/
  } cases[] = {
      {"move", R"("paths":["docs/report.pdf"],"toPath":"")", 200, "report.pdf", {"report.pdf"}, {"docs/report.pdf"}},
      {"move",
       R"("path":"top.txt","toPath":"docs","name":" new.txt ")",
       200,
       "docs/new.txt",
       {"docs/new.txt"},
       {"top.txt"}},
      {"move",
       R"("paths":["docs/report.pdf"],"toPath":"docs","conflict":"keep_both")",
       200,
       "docs/report (2).pdf",
       {"docs/report (2).pdf"},
       {"docs/report.pdf"}},
      {"copy", R"("paths":["docs/report.pdf"],"toPath":"docs","conflict":"replace")", 200, "", {"docs/report.pdf"}, {}},
      {"copy",
       R"("paths":["docs/report.pdf","top.txt"],"toPath":"other")",
       200,
       "other/report.pdf,other/top.txt",
       {"other/report.pdf", "other/top.txt", "top.txt"},
       {}},
      {"move", R"("paths":["docs/report.pdf"],"toPath":"docs")", 409, std::string(kExists), {"docs/report.pdf"}, {}},
      {"copy", R"("paths":[],"path":"","toPath":"other")", 400, "Choose what to move or copy", {}, {}},
      {"copy", R"("paths":"top.txt","toPath":"other")", 400, "Send root, paths and toPath", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.members);
    reset();
    auto res = post(c.route, c.members);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(outcome(res), c.want);
    trees::ExpectShare(s.dir().path(), c.there, c.gone);
  }
}

TEST_F(Transfers, CopiesKeepTimesAndPermissions) {
  auto res = post("copy", R"("paths":["docs/photos"],"toPath":"other")");
  ASSERT_EQ(res.status, 200) << res.body;
  struct stat st;
  ASSERT_EQ(::stat(path("share/other/photos/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the source's bits plus owner write
  EXPECT_EQ(st.st_mtim.tv_sec, kStamp);
  ASSERT_EQ(::stat(path("share/other/photos").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kStamp);
  EXPECT_EQ(ReadFile(path("share/other/photos/a.jpg")), "JPEG");
  EXPECT_EQ(ReadFile(path("share/docs/photos/a.jpg")), "JPEG");
}

TEST_F(Transfers, BetweenSharedFolders) {
  toRoot = root2;
  auto res = post("move", R"("paths":["docs/report.pdf"],"toPath":"")");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(outcome(res), "report.pdf");  // relative to the destination
  EXPECT_EQ(ReadFile(path("share2/report.pdf")), "REPORT");
  EXPECT_FALSE(fs::exists(path("share/docs/report.pdf")));

  // A shared folder of another account is as unknown as one that does not exist.
  s.Link("l_b", "owner-b");
  auto other = s.store().AddRoot(path("share/other"), "", "l_b");
  ASSERT_TRUE(other);
  toRoot = other->ID;
  res = post("copy", R"("paths":["top.txt"],"toPath":"")");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(outcome(res), "That shared folder is not on this device");
}

// A folder inside the shared folder is exchanged, as fast as can be, with a link to a folder
// outside while every writing route works through it: nothing outside is ever created,
// changed, renamed or removed.
TEST_F(Transfers, SwappedLinkNeverLeadsWritesOut) {
  fs::create_directories(path("outside/victim"));
  WriteFile(path("outside/marker.txt"), "SECRET");
  WriteFile(path("outside/victim/marker.txt"), "SECRET");
  fs::create_directories(path("share/sw/victim"));
  WriteFile(path("share/sw/marker.txt"), "inner");
  fs::create_symlink(path("outside"), path("share/alt"));
  constexpr int kRounds = 40;

  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = path("share/sw"), b = path("share/alt");
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  std::mutex mu;
  std::map<std::string, int> seen;
  auto client = [&](int who) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = fmt::format("w{}-{}", who, i);
      std::pair<std::string, http::ClientResponse> done[] = {
          {"upload", s.Do("PUT", fmt::format("/v1/file?root={}&path=sw&name=marker.txt&conflict=replace", root),
                          {s.Bearer(token)}, "OVERWRITTEN")},
          {"folder", post("folder", fmt::format(R"("path":"sw/victim","name":"{}")", n))},
          {"rename", post("rename", R"("path":"sw/marker.txt","name":"renamed.txt")")},
          {"rename back", post("rename", R"("path":"sw/renamed.txt","name":"marker.txt")")},
          {"move out", post("move", R"("paths":["sw/victim"],"toPath":"","name":"moved")")},
          {"move in", post("move", R"("paths":["moved"],"toPath":"sw","name":"victim")")},
          {"copy in", post("copy", R"("paths":["sw/marker.txt"],"toPath":"sw/victim","conflict":"replace")")},
          {"copy out", post("copy", fmt::format(R"("paths":["sw/victim"],"toPath":"","name":"{}")", n))},
          {"replace", post("move", R"("paths":["top"],"toPath":"sw","name":"victim","conflict":"replace")")},
      };
      std::lock_guard lock(mu);
      for (const auto& [what, res] : done) ++seen[fmt::format("{} {}", what, res.status)];
    }
  };
  WriteFile(path("share/top"), "top");
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client, i);
  for (auto& c : clients) c.join();
  done = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 100);
  // Both states were met: writes through the real folder went ahead, through the link were refused.
  EXPECT_GT(seen["rename 200"], 0);
  EXPECT_GT(seen["rename 403"] + seen["upload 403"], 0);
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(path("outside")))
    outside.push_back(e.path().string().substr(path("outside").size()));
  std::sort(outside.begin(), outside.end());
  EXPECT_THAT(outside, ::testing::ElementsAre("/marker.txt", "/victim", "/victim/marker.txt"));
  EXPECT_EQ(ReadFile(path("outside/marker.txt")), "SECRET");
  EXPECT_EQ(ReadFile(path("outside/victim/marker.txt")), "SECRET");
}

// A move into a shared folder on another volume (a small tmpfs in a private mount namespace,
// in a child process): the tree is copied, then the source removed; nothing is lost, the
// reply's ids are relative to the destination, and no temporary name is left.
TEST(TransferAcrossVolumes, MoveCopiesThenRemovesTheSource) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  EXPECT_EXIT(
      {
        if (!privateMounts()) std::exit(3);
        std::exit([] {
          TestService s;
          const std::string token = s.Link("l_a", "owner-a");
          fs::create_directories(s.dir() / "a/tree/sub");
          fs::create_directories(s.dir() / "b/in");
          if (::mount("tmpfs", (s.dir() / "b").c_str(), "tmpfs", 0, "size=4m") != 0) return 3;
          fs::create_directories(s.dir() / "b/in");
          WriteFile(s.dir() / "a/tree/f1.txt", "one");
          WriteFile(s.dir() / "a/tree/sub/f2.txt", "two");
          WriteFile(s.dir() / "a/single.txt", "single");
          fs::create_symlink("f1.txt", s.dir() / "a/tree/ln");
          auto a = s.store().AddRoot(s.dir() / "a", "", "l_a");
          auto b = s.store().AddRoot(s.dir() / "b", "", "l_a");
          auto res = s.Do("POST", "/v1/move", {s.Bearer(token)},
                          fmt::format(R"({{"root":"{}","paths":["tree","single.txt"],"toRoot":"{}","toPath":"in"}})",
                                      a->ID, b->ID));
          int bad = 0;
          if (res.status != 200 || res.body.find(R"("id":"in/tree")") == std::string::npos ||
              res.body.find(R"("id":"in/single.txt")") == std::string::npos)
            bad |= 1;
          if (ReadFile(s.dir() / "b/in/tree/f1.txt") != "one" || ReadFile(s.dir() / "b/in/tree/sub/f2.txt") != "two" ||
              ReadFile(s.dir() / "b/in/single.txt") != "single")
            bad |= 2;
          if (fs::exists(s.dir() / "a/tree/f1.txt") || fs::exists(s.dir() / "a/tree/sub") ||
              fs::exists(s.dir() / "a/single.txt"))
            bad |= 4;
          // The link is never lost: carried over as a link, or kept where it was.
          if (!fs::is_symlink(s.dir() / "b/in/tree/ln") && !fs::is_symlink(s.dir() / "a/tree/ln")) bad |= 8;
          for (const auto& e : fs::directory_iterator(s.dir() / "b/in"))
            if (e.path().filename().string().starts_with(".vantry-")) bad |= 16;
          (void)::umount((s.dir() / "b").c_str());
          std::fprintf(stderr, "across volumes: status %d, failures %d\n", res.status, bad);
          return bad;
        }());
      },
      ::testing::ExitedWithCode(0), "across volumes: status 200, failures 0");
}

// A stop request (the service stopping) ends a long copy at its next step, however many files
// are left: the request answers, nothing appears under the copy's name, and the copy and the
// removal of what it made go no further (what is left keeps its hidden name).
TEST_F(Transfers, AStopEndsALongCopyAtItsNextStep) {
  constexpr int kFiles = 2000;
  fs::create_directories(path("share/many"));
  for (int i = 0; i < kFiles; ++i) WriteFile(path(fmt::format("share/many/f{:04}", i)), "x");
  std::stop_source stopping;
  s.srv().stop = stopping.get_token();
  // The stop comes at an exact step of the copy: its 300th file-system call.
  constexpr int kStopAt = 300;
  paths::faults::Arm({.nth = kStopAt, .reached = [&] { stopping.request_stop(); }});
  auto res = post("copy", R"("paths":["many"],"toPath":"other")");
  const auto calls = paths::faults::Disarm();
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_TRUE(stopping.stop_requested());
  EXPECT_LT(calls.size(), std::size_t(kStopAt + 50)) << "the copy went on after the stop";
  EXPECT_FALSE(fs::exists(path("share/other/many")));
  auto listed = call("list", root, "other");
  ASSERT_EQ(listed.status, 200);
  EXPECT_TRUE(parse(listed).as_object().at("items").as_array().empty()) << listed.body;
  int copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(path("share/other"))) copied += e.is_regular_file();
  EXPECT_LT(copied, kFiles);
  // The source is as it was.
  int source = 0;
  for (const auto& e : fs::directory_iterator(path("share/many"))) source += e.is_regular_file();
  EXPECT_EQ(source, kFiles);
}
