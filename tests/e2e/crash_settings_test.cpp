// The settings file survives the helper being killed at any moment: rounds in which the serving
// helper links an account (and drops the delivered notice) while one-shot commands add a share
// and an origin, each ended by SIGKILL at a random moment. After every kill the file opens and
// holds every change that was answered as done, and no temporary file outlives the next start.
//
// VANTRY_CRASH_KILLS sets the number of rounds (30 by default; tests/e2e/crash.sh settings runs
// 1,000).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "config/data.h"
#include "config/store.h"
#include "crash.h"
#include "http/client.h"
#include "support/process.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultKills = 30;
// The kill falls at a random moment this long after the helper's start line: the span in which
// the round's saves (keys, link, notice dropped, share, origin) take place.
constexpr int kMaxKillDelayMs = 400;
constexpr std::string_view kOriginPrefix = "http://crash";

std::vector<std::string> leftTemporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("config.json.tmp")) out.push_back(name);
  }
  return out;
}

}  // namespace

TEST(SettingsCrash, EveryKillLeavesAWholeFileWithEveryAnsweredChange) {
  CrashHome h("cfg/config.json");
  ASSERT_TRUE(h.ready);
  const auto& env = h.env;
  const std::string& cfg = h.cfg;
  const std::string cfgDir = h.home / "cfg";
  const std::string share = h.home / "share";
  std::filesystem::create_directories(share);

  const int kills = RoundsWanted("VANTRY_CRASH_KILLS", kDefaultKills);
  std::mt19937 rng(std::random_device{}());
  const http::Client client(2s);
  int answeredLinks = 0, answeredShares = 0, answeredOrigins = 0, leftBehind = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Between rounds the test's own store clears the links (the helper shows a link code only
    // while none exists), which also takes the shares; opening it removes what a kill left.
    {
      leftBehind += static_cast<int>(leftTemporaries(cfgDir).size());
      auto s = config::Store::Open(cfg);
      ASSERT_TRUE(s) << s.error().text;
      ASSERT_THAT(leftTemporaries(cfgDir), ::testing::IsEmpty());
      ASSERT_TRUE((*s)->Update([](config::Data& d) -> base::Status {
        d.Links.clear();
        d.Roots.clear();
        d.Pending.clear();
        std::erase_if(d.AllowedOrigins, [](const std::string& o) { return o.starts_with(kOriginPrefix); });
        return {};
      }));
    }

    while (h.backend.ReadLine(1ms)) {}  // the notices it printed, so that its output never fills up
    Process helper(kHelper, h.HelperArgs(), env);
    Killable helperKill, commandKill;
    helperKill.Arm(helper.pid());
    std::string port;
    ASSERT_TRUE(StartLinePort(helper.ReadLine(), port));
    const std::string code = LinkCode(helper.ReadLine());
    ASSERT_FALSE(code.empty());

    std::atomic<bool> killed = false;
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxKillDelayMs)(rng));
    std::jthread killer([&] {
      std::this_thread::sleep_for(delay);
      killed = true;
      helperKill.Kill();
      commandKill.Kill();
    });

    // The round's changes, each noted once it is answered as done.
    const std::string url = "http://127.0.0.1:" + port;
    const std::string lid = fmt::format("l_{}", round), origin = fmt::format("{}{}.example", kOriginPrefix, round);
    bool linked = false, shared = false, originAdded = false;
    auto command = [&](std::vector<std::string> args) {
      if (killed) return false;
      Process p(kHelper, args, env);
      commandKill.Arm(p.pid());
      if (killed) commandKill.Kill();  // the killer may have fired before the arming
      int status = p.Wait(10s).status;
      commandKill.Disarm();
      return status == 0;
    };
    const bool keys = WaitForKeys(client, url, 5s, killed);
    if (keys) {
      Outcome minted =
          h.Mint({"link", "-code", code, "-sub", fmt::format("u{}", round), "-lid", lid, "-lsec", "s3cret"});
      ASSERT_EQ(minted.status, 0) << minted.err;
      linked = CrashHome::Link(client, url, FirstLine(minted.out));
    }
    if (linked) shared = command({"-config", cfg, "-add-root", share, "-link", lid, "-name", "Crash share"});
    originAdded = command({"-config", cfg, "-allow-origin", origin});
    killer.join();
    helperKill.Disarm();
    EXPECT_EQ(helper.Wait(10s).status, 128 + SIGKILL);

    // The file opens, whole, with every change that was answered.
    auto saved = config::DecodeData(ReadFile(cfg));
    ASSERT_TRUE(saved) << saved.error().text << "\n" << ReadFile(cfg);
    EXPECT_FALSE(saved->HelperID.empty());
    if (linked) {
      ++answeredLinks;
      EXPECT_TRUE(std::ranges::any_of(saved->Links, [&](const config::Link& l) { return l.ID == lid; }));
    }
    if (shared) {
      ++answeredShares;
      EXPECT_TRUE(std::ranges::any_of(saved->Roots, [&](const config::Root& r) { return r.LinkID == lid; }));
    }
    if (originAdded) {
      ++answeredOrigins;
      EXPECT_THAT(saved->AllowedOrigins, ::testing::Contains(origin));
    }
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(config::Store::Open(cfg));
  EXPECT_THAT(leftTemporaries(cfgDir), ::testing::IsEmpty());
  std::printf(
      "settings crash: %d kills, the file whole after each; answered before the kill: %d links, %d shares, "
      "%d origins; %d temporary files of cut saves removed at the next start\n",
      kills, answeredLinks, answeredShares, answeredOrigins, leftBehind);
  EXPECT_TRUE(h.StopBackend());
}
