// Search and usage through the HTTP API: the replies and refusals, limits and budgets on the
// injected clock, the shared usage cache, links everywhere, and a tree 10,000 levels deep. The
// walk rules and refusals of the search itself are finds_test's.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "files/search.h"
#include "files/trees.h"
#include "paths/fd.h"
#include "paths/tree.h"
#include "service/testing.h"
#include "support/tempdir.h"

using namespace server;
using testsupport::WriteFile;
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

std::string enc(std::string_view s) { return QueryEscape(s); }

json::object parse(const http::ClientResponse& res) {
  auto v = ParseBody(res);
  return v.is_object() ? v.as_object() : json::object();
}

std::vector<std::string> ids(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& item : o.at("items").as_array()) out.emplace_back(item.as_object().at("id").as_string());
  return out;
}

// The descriptors this process holds now.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

class Search : public ::testing::Test {
 protected:
  Search() { token = s.Link("l_a", "owner-a"); }

  std::string path(const std::string& rel) const { return s.dir() / rel; }
  std::string share(const std::string& folder) {
    auto root = s.store().AddRoot(folder.starts_with('/') ? folder : path(folder), "", "l_a");
    EXPECT_TRUE(root) << (root ? "" : root.error().text);
    return root ? root->ID : "";
  }
  http::ClientResponse search(const std::string& root, const std::string& rel, const std::string& q,
                              const std::string& limit = "") {
    std::string target = fmt::format("/v1/search?root={}&path={}&q={}", enc(root), enc(rel), enc(q));
    if (!limit.empty()) target += "&limit=" + enc(limit);
    return s.Do("GET", target, {s.Bearer(token)});
  }
  http::ClientResponse usage(const std::string& root) {
    return s.Do("GET", "/v1/usage?root=" + enc(root), {s.Bearer(token)});
  }
  // The service's clock, from here on moved by the test only; tokens are minted on it.
  void fixClock() {
    clock = base::Now();
    s.srv().now = [this] { return clock.load(); };
    token = s.Token("owner-a");
  }

  TestService s;
  std::string token;
  std::atomic<base::Time> clock{};
};

// A shared folder with matches at every level, hidden names, links of every kind and a pipe.
class SearchTree : public Search {
 protected:
  SearchTree() {
    trees::Search(s.dir().path());
    root = share("share");
  }
  std::string root;
};

}  // namespace

// A search's reply: the entries in walk order with their fields, and whether it was cut short.
// The walk rules and the refusals of the work itself are finds_test's.
TEST_F(SearchTree, RepliesListTheEntriesFound) {
  auto res = search(root, "reports", "REPORT");
  ASSERT_EQ(res.status, 200) << res.body;
  auto o = parse(res);
  EXPECT_EQ(ids(o), (std::vector<std::string>{"reports/Sub/REPORT-final.doc", "reports/q1-report.txt"}));
  EXPECT_FALSE(o.at("truncated").as_bool());
  auto item = parse(search(root, "", "q1-")).at("items").as_array().at(0).as_object();
  EXPECT_EQ(item.at("name").as_string(), "q1-report.txt");
  EXPECT_EQ(item.at("type").as_string(), "file");
  EXPECT_EQ(item.at("size").as_int64(), 2);
  EXPECT_EQ(parse(search(root, "", "reports")).at("items").as_array().at(0).as_object().at("type").as_string(),
            "folder");
}

// Many searches at once take turns, and every one answers whole and alike.
TEST_F(SearchTree, ManySearchesAtOnceAllAnswerWhole) {
  const std::string want = search(root, "", "report").body;
  ASSERT_NE(want.find("\"truncated\":false"), std::string::npos) << want;
  const unsigned many = 3 * kSearchWalksPerCore * std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::future<std::string>> answers;
  for (unsigned i = 0; i < many; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return search(root, "", "report").body; }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), want);
}

// A fixed number of walks at once; the others wait in order of arrival, none longer than it
// may, and one whose wait ends or whose service stops holds nothing.
TEST(WalkTurns, FirstComeFirstServedWithinEachWait) {
  using namespace std::chrono_literals;
  WalkTurns turns(1);
  std::stop_source never;
  ASSERT_TRUE(turns.Take(0s, never.get_token()));
  EXPECT_FALSE(turns.Take(20ms, never.get_token()));
  EXPECT_EQ(turns.Waiting(), 0u);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&, i] {
      if (!turns.Take(60s, never.get_token())) return;
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      turns.Give();
    });
    while (turns.Waiting() != static_cast<std::size_t>(i) + 1) std::this_thread::yield();
  }
  // One that stops waiting leaves its place to the next.
  std::stop_source stopping;
  std::thread stopped([&] { EXPECT_FALSE(turns.Take(60s, stopping.get_token())); });
  while (turns.Waiting() != 4) std::this_thread::yield();
  stopping.request_stop();
  stopped.join();
  EXPECT_EQ(turns.Waiting(), 3u);
  turns.Give();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Every turn came back.
  EXPECT_TRUE(turns.Take(0s, never.get_token()));
  EXPECT_FALSE(turns.Take(0s, never.get_token()));
}

TEST_F(SearchTree, RefusesBadQueriesAndPlaces) {
  auto res = search(root, "", "   ");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(parse(res)["customMessage"], json::value("Type what to look for"));
  res = search("r_nothing", "", "report");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(parse(res)["customMessage"], json::value("That shared folder is not on this device"));
  EXPECT_EQ(s.Do("GET", "/v1/search?root=" + root + "&path=", {s.Bearer(token)}).status, 400);  // no q at all
  // Below a folder that is not there, nothing is found.
  res = search(root, "missing", "report");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"items\":[],\"truncated\":false}\n");
}

TEST_F(Search, LimitsAndTruncation) {
  fs::create_directories(path("many"));
  for (int i = 0; i < 250; ++i) WriteFile(path(fmt::format("many/m{:03}.txt", i)), "");
  const std::string root = share("many");
  struct Case {
    std::string limit;
    std::size_t items;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"", 200, true},     {"0", 200, true},     {"-3", 200, true},  {"ten", 200, true},
      {"1001", 200, true}, {"1000", 250, false}, {"250", 250, true}, {"251", 250, false},
      {"1", 1, true},      {"7x", 200, true},    {"+3", 3, true},    {"+-3", 200, true},
  };
  for (const auto& c : cases) {
    auto o = parse(search(root, "", "M", c.limit));
    EXPECT_EQ(o.at("items").as_array().size(), c.items) << c.limit;
    EXPECT_EQ(o.at("truncated").as_bool(), c.truncated) << c.limit;
  }
  // The budget runs out on the service's clock: each reading of it moves it a second on.
  fixClock();
  s.srv().now = [this] { return clock = clock.load() + std::chrono::seconds(1); };
  auto o = parse(search(root, "", "m", "1000"));
  EXPECT_TRUE(o.at("truncated").as_bool());
  EXPECT_LT(o.at("items").as_array().size(), 250u);
  EXPECT_TRUE(o.at("items").is_array());
}

// A tree whose folders are walked by several walkers answers what one walk in order would:
// the matches in walk order, cut at the limit wherever it falls; its counts are the walk's.
TEST_F(Search, ASharedWalkAnswersInWalkOrderAtEveryLimit) {
  std::vector<std::string> folders = {"wide"};
  for (int i = 0; i < 40; ++i) {
    folders.push_back(fmt::format("{}/d{:02}-hit", folders[(i * 7919) % folders.size()], i));
    fs::create_directories(path(folders.back()));
  }
  for (int i = 0; i < 600; ++i)
    WriteFile(path(fmt::format("{}/{}{:03}", folders[(i * 104729) % folders.size()], i % 3 ? "f" : "hit", i)), "ab");
  const std::string root = share("wide");
  auto start = paths::Root::Open(path("wide"));
  ASSERT_TRUE(start);
  auto top = paths::OpenDir(*start, "");
  ASSERT_TRUE(top);
  std::vector<std::string> want;
  std::int64_t files = 0, dirs = 0;
  paths::WalkTree(*top, paths::WalkOptions{}, [&](const paths::WalkItem& it) {
    if (it.name.find("hit") != std::string_view::npos) want.emplace_back(it.rel);
    (it.kind == paths::Kind::Folder ? dirs : files) += 1;
    return paths::WalkStep::Continue;
  });
  ASSERT_GT(want.size(), 200u);
  for (std::size_t limit : {std::size_t{1}, std::size_t{17}, std::size_t{150}, want.size(), std::size_t{1000}}) {
    auto o = parse(search(root, "", "HIT", std::to_string(limit)));
    const std::size_t n = std::min(limit, want.size());
    EXPECT_EQ(ids(o), std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(n))) << limit;
    EXPECT_EQ(o.at("truncated").as_bool(), limit <= want.size()) << limit;
  }
  auto o = parse(usage(root));
  EXPECT_EQ(o.at("files").as_int64(), files);
  EXPECT_EQ(o.at("folders").as_int64(), dirs);
  EXPECT_EQ(o.at("usedBytes").as_int64(), 2 * files);
  EXPECT_TRUE(o.at("complete").as_bool());
}

TEST_F(SearchTree, UsageCountsFilesFoldersAndBytesWithTheWalkRules) {
  auto o = parse(usage(root));
  // Files: Report.pdf, q1-report.txt, REPORT-final.doc, report-x.txt and the Unicode one;
  // folders: reports, Sub, other and its recycle bin. Links, the pipe and the recycle bin at
  // the top are not counted.
  EXPECT_EQ(o.at("files").as_int64(), 5);
  EXPECT_EQ(o.at("folders").as_int64(), 4);
  EXPECT_EQ(o.at("usedBytes").as_int64(), 5 + 2 + 5 + 1 + 1);
  EXPECT_TRUE(o.at("complete").as_bool());
  EXPECT_FALSE(o.contains("drive"));
  auto space = driveSpace(path("share"));
  EXPECT_GT(space.total, 0);
  EXPECT_GE(space.total, space.free);
  EXPECT_EQ(o.at("totalBytes").as_int64(), space.total);

  EXPECT_EQ(usage("r_nothing").status, 404);

  // A shared folder whose path is gone: zeros throughout, complete.
  fs::create_directories(path("gone"));
  const std::string gone = share("gone");
  fs::remove(path("gone"));
  auto z = parse(usage(gone));
  for (const char* key : {"files", "folders", "usedBytes", "freeBytes", "totalBytes"})
    EXPECT_EQ(z.at(key).as_int64(), 0) << key;
  EXPECT_TRUE(z.at("complete").as_bool());

  // A drive's root is never walked: its use comes from the volume.
  auto d = parse(usage(share("/")));
  auto rootSpace = driveSpace("/");
  EXPECT_EQ(d.at("drive"), json::value(true));
  EXPECT_EQ(d.at("files").as_int64(), 0);
  EXPECT_EQ(d.at("folders").as_int64(), 0);
  EXPECT_EQ(d.at("totalBytes").as_int64(), rootSpace.total);
  EXPECT_EQ(d.at("complete").as_bool(), rootSpace.total > 0);
}

TEST(Usage, DriveRootsAndVolumes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},      {"//", true},   {"/.", true}, {"/..", true}, {"/a/..", true},
      {"/home", false}, {"/a/", false}, {"", false},  {".", false},  {"a", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isDriveRoot(path), want) << path;
  auto none = driveSpace("/nonexistent/vantry");
  EXPECT_EQ(none.free, 0);
  EXPECT_EQ(none.total, 0);
}

namespace {

// The counted part of a usage reply (the volume's free bytes change as other programs write).
std::string counts(const std::string& body) {
  auto o = parse(http::ClientResponse{200, {}, body, false});
  return fmt::format("{} {} {} {}", o.at("files").as_int64(), o.at("folders").as_int64(), o.at("usedBytes").as_int64(),
                     o.at("complete").as_bool());
}

}  // namespace

TEST_F(SearchTree, UsageCountsAreSharedCachedAndDropped) {
  fixClock();
  std::mutex mu;
  std::condition_variable cv;
  int walks = 0, waits = 0;
  bool release = false;
  ServerTestAccess::usageHook(s.srv()) = [&](std::string_view event) {
    std::unique_lock lock(mu);
    (event == "walk" ? walks : waits)++;
    cv.notify_all();
    // The first walk waits until a second request waits for it.
    if (event == "walk" && walks == 1) cv.wait(lock, [&] { return release; });
  };
  auto first = std::async(std::launch::async, [&] { return usage(root).body; });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return walks == 1; });
  }
  auto second = std::async(std::launch::async, [&] { return usage(root).body; });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waits == 1; });
    release = true;
    cv.notify_all();
  }
  const std::string a = counts(first.get()), b = counts(second.get());
  EXPECT_EQ(a, b);
  auto walksNow = [&] {
    std::lock_guard lock(mu);
    return walks;
  };
  EXPECT_EQ(walksNow(), 1);

  // Kept 300 s from the end of the count, whatever changed on disk meanwhile.
  WriteFile(path("share/new.txt"), "new");
  clock = clock.load() + std::chrono::seconds(299);
  token = s.Token("owner-a");
  EXPECT_EQ(counts(usage(root).body), a);
  EXPECT_EQ(walksNow(), 1);
  clock = clock.load() + std::chrono::seconds(2);
  token = s.Token("owner-a");
  EXPECT_EQ(parse(usage(root)).at("files").as_int64(), 6);
  EXPECT_EQ(walksNow(), 2);

  // Any authorized request but a GET drops finished counts.
  EXPECT_EQ(s.Do("GET", "/v1/stat?root=" + root + "&path=", {s.Bearer(token)}).status, 200);
  (void)usage(root);
  EXPECT_EQ(walksNow(), 2);
  (void)s.Do("PUT", "/v1/file?root=" + root + "&path=x.txt", {s.Bearer(token)}, "x");
  (void)usage(root);
  EXPECT_EQ(walksNow(), 3);

  // A count that ran out of its budget answers incomplete and is not kept.
  (void)s.Do("PUT", "/v1/file?root=" + root + "&path=x.txt", {s.Bearer(token)}, "x");
  s.srv().now = [this] { return clock = clock.load() + std::chrono::seconds(2); };
  token = s.Token("owner-a");
  auto o = parse(usage(root));
  EXPECT_FALSE(o.at("complete").as_bool());
  EXPECT_LT(o.at("files").as_int64() + o.at("folders").as_int64(), 10);
  token = s.Token("owner-a");
  (void)usage(root);
  EXPECT_EQ(walksNow(), 5);
}

TEST_F(Search, ATreeTenThousandLevelsDeepIsSearchedAndCountedWhole) {
  constexpr int kLevels = 10'000;
  // In memory where the system offers it: some disks take minutes to remove 10,000 folders.
  testsupport::TempDir mem(testsupport::MemoryFolder());
  mem.Dir("share/x");
  {
    paths::Fd at(::open((mem / "share/x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(::mkdirat(at.Get(), "d", 0755), 0);
      at = paths::Fd(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    paths::Fd leaf(::openat(at.Get(), "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(leaf.Get(), "leaf", 4), 4);
  }
  const std::string root = share(mem / "share");
  const int before = openDescriptors();
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), openDescriptors() - 1);  // less the sampler's own listing
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto found = search(root, "", "LEAF");
  auto counted = usage(root);
  done = true;
  sampler.join();
  ASSERT_EQ(found.status, 200);
  auto items = ids(parse(found));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size(), 2u + kLevels * 2 + 8);  // "x/" + "d/" per level + "leaf.txt"
  auto o = parse(counted);
  EXPECT_EQ(o.at("files").as_int64(), 1);
  EXPECT_EQ(o.at("folders").as_int64(), kLevels + 1);
  EXPECT_EQ(o.at("usedBytes").as_int64(), 4);
  // The service's own connections and the client's come on top of the walk's descriptors.
  EXPECT_LE(most.load(), before + static_cast<int>(paths::kSharedWalkDescriptors) + 24);

  auto top = paths::Root::Open(mem / "share");
  ASSERT_TRUE(top);
  auto dir = paths::OpenDir(*top, "");
  ASSERT_TRUE(paths::RemoveTree(*dir, "x"));
}
