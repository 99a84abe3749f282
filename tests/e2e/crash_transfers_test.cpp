// A copy under "replace" and a delete survive the helper being killed at any moment: rounds in
// which one request runs and SIGKILL ends the helper at a random moment of it. After every kill
// the item in place is either the old one whole or the new one whole (for a delete: either still
// in place whole, or in the bin whole with its record), and the bin holds no item without its
// record. What a kill leaves under a temporary name at the top of the shared folder is gone once
// the helper has started again.
//
// VANTRY_TRANSFER_KILLS sets the number of rounds of each (8 by default).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "crash.h"
#include "http/client.h"
#include "paths/paths.h"
#include "support/process.h"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kDefaultKills = 8;
// Files of the copied tree and their size: enough that the copy spans many milliseconds.
constexpr int kFiles = 48;
constexpr std::size_t kFileSize = 96 << 10;
constexpr int kMaxKillDelayMs = 120;
const std::string kBin = std::string(paths::kRecycleDir);

// Every file below dir by its path, with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  return out;
}

void makeTree(const fs::path& dir, char fill, int files) {
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i)
    WriteFile(dir / fmt::format("f{:02}", i), std::string(kFileSize, static_cast<char>(fill + i % 20)));
}

// The bin's items by record id, and the ids the manifest records.
std::pair<std::set<std::string>, std::set<std::string>> binState(const fs::path& share) {
  std::set<std::string> items, records;
  const fs::path bin = share / kBin;
  if (!fs::exists(bin)) return {items, records};
  for (const auto& e : fs::directory_iterator(bin))
    if (e.is_directory() && !fs::is_empty(e.path())) items.insert(e.path().filename());
  if (auto list = base::ParseJSON(ReadFile(bin / "manifest.json")); list && list->is_array())
    for (const auto& r : list->as_array()) records.emplace(r.as_object().at("id").as_string());
  return {items, records};
}

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (paths::IsTempName(e.path().filename().string())) out.push_back(e.path().filename());
  return out;
}

}  // namespace

TEST(TransferCrash, EveryKillLeavesTheOldItemOrTheNewOneWhole) {
  CrashHome h("cfg/config.json");
  ASSERT_TRUE(h.ready);
  const fs::path share = h.home / "share";
  fs::create_directories(share);
  const std::string rootID = h.LinkAndShare(share);
  ASSERT_FALSE(rootID.empty());
  const http::Client client(10s);
  makeTree(share / "src/work", 'a', kFiles);
  const auto fresh = contents(share / "src/work");
  const int kills = RoundsWanted("VANTRY_TRANSFER_KILLS", kDefaultKills);
  std::mt19937 rng(std::random_device{}());

  struct Scenario {
    std::string_view name, route, body;
  } scenarios[] = {
      {"copy replace", "copy", R"({{"root":"{}","paths":["src/work"],"toPath":"","conflict":"replace"}})"},
      {"delete", "delete", R"({{"root":"{}","paths":["work"]}})"},
  };
  int done = 0, cut = 0;
  for (const auto& sc : scenarios) {
    for (int round = 0; round < kills; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", sc.name, round));
      fs::remove_all(share / "work");
      fs::remove_all(share / kBin);
      makeTree(share / "work", 'A', kFiles / 2);
      const auto old = contents(share / "work");
      while (h.backend.ReadLine(1ms)) {}  // what it printed, so that its output never fills up
      Outcome access = h.Mint({"access", "-sub", "u1"});
      ASSERT_EQ(access.status, 0) << access.err;

      Process helper(kHelper, h.HelperArgs(), h.env);
      Killable helperKill;
      helperKill.Arm(helper.pid());
      std::string port;
      ASSERT_TRUE(StartLinePort(helper.ReadLine(), port));
      const std::string url = "http://127.0.0.1:" + port;
      for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        if (client.Get(url + "/v1/status")) break;
        std::this_thread::sleep_for(5ms);
      }
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxKillDelayMs)(rng));
      std::jthread killer([&] {
        std::this_thread::sleep_for(delay);
        helperKill.Kill();
      });
      http::ClientRequest req;
      req.method = "POST";
      req.url = fmt::format("{}/v1/{}", url, sc.route);
      req.headers = {{"Authorization", "Bearer " + FirstLine(access.out)}, {"Content-Type", "application/json"}};
      req.body = fmt::format(fmt::runtime(sc.body), rootID);
      auto res = client.Do(req);
      killer.join();
      helperKill.Disarm();
      (void)helper.Wait(10s);
      if (res) ++done;
      else ++cut;

      EXPECT_EQ(contents(share / "src/work"), fresh) << "the source changed";
      const auto now = contents(share / "work");
      auto [items, records] = binState(share);
      for (const auto& id : items) EXPECT_TRUE(records.contains(id)) << "the bin holds " << id << " without its record";
      if (sc.route == "copy") {
        EXPECT_TRUE(now == old || now == fresh)
            << "work holds " << now.size() << " files, neither the old item nor the new";
      } else if (now.empty()) {
        ASSERT_EQ(items.size(), 1u) << "work is neither in place nor in the bin";
        EXPECT_EQ(contents(share / kBin / *items.begin() / "work"), old) << "the bin's copy is not whole";
      } else {
        EXPECT_EQ(now, old) << "work is in place but not whole";
        EXPECT_TRUE(items.empty());
      }
    }
  }
  // A start clears what the kills left under temporary names at the top.
  {
    Process helper(kHelper, h.HelperArgs(), h.env);
    std::string port;
    ASSERT_TRUE(StartLinePort(helper.ReadLine(), port));
    std::vector<std::string> left = temporaries(share);
    for (auto until = std::chrono::steady_clock::now() + 5s; !left.empty() && std::chrono::steady_clock::now() < until;
         left = temporaries(share))
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(left.empty()) << left.front();
    helper.Signal(SIGINT);
    EXPECT_EQ(helper.Wait(10s).status, 0);
  }
  std::printf("transfer crash: %d kills, %d requests finished first, %d cut; the item whole after each\n", done + cut,
              done, cut);
  EXPECT_TRUE(h.StopBackend());
}
