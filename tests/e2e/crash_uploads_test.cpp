// An upload that replaces a file survives the helper being killed at any moment: rounds in which
// one client uploads version after version of the same file (conflict "replace", each version of
// its own size and content), each round ended by SIGKILL at a random moment. After every kill
// the file is one version whole, either the last one answered as written or the one in flight;
// never empty, cut short or a mix of two.
//
// VANTRY_UPLOAD_KILLS sets the number of rounds (20 by default; tests/e2e/crash.sh uploads runs
// 1,000).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "config/data.h"
#include "crash.h"
#include "http/client.h"
#include "support/process.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultKills = 20;
// The kill falls at a random moment this long after the helper first answers: the span of a
// few dozen uploads.
constexpr int kMaxKillDelayMs = 300;
// Versions are 1 to kSizeSteps steps of kSizeStep bytes long, so consecutive ones differ in size.
constexpr std::size_t kSizeStep = 16 << 10;
constexpr int kSizeSteps = 64;
constexpr std::string_view kUploadPrefix = ".vantry-upload-";

// Version v of the file: a line naming it, then letters that depend on v up to its own length.
std::string versionBody(int v) {
  const std::size_t size = kSizeStep * (1 + static_cast<std::size_t>(v * 7) % kSizeSteps);
  std::string body = fmt::format("version {} of {} bytes\n", v, size);
  body.reserve(size);
  for (std::size_t i = body.size(); i < size; ++i)
    body.push_back(static_cast<char>('a' + (i + static_cast<std::size_t>(v)) % 26));
  return body;
}

// The version the file holds whole, or -1 when it is empty, cut short or a mix.
int wholeVersion(const std::string& content) {
  std::smatch m;
  const std::string head = content.substr(0, content.find('\n'));
  if (!std::regex_match(head, m, std::regex("version ([0-9]+) of [0-9]+ bytes"))) return -1;
  const int v = std::stoi(m[1]);
  return content == versionBody(v) ? v : -1;
}

int removeUploadTemporaries(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(kUploadPrefix)) n += std::filesystem::remove(e.path()) ? 1 : 0;
  return n;
}

}  // namespace

TEST(UploadCrash, EveryKillLeavesOneWholeVersion) {
  CrashHome h("cfg/config.json");
  ASSERT_TRUE(h.ready);
  const auto& env = h.env;
  const std::string share = h.home / "share";
  std::filesystem::create_directories(share);
  const http::Client client(10s);

  // Once: the backend's keys in the settings, an account linked and the folder shared with it.
  const std::string rootID = h.LinkAndShare(share);
  ASSERT_FALSE(rootID.empty());
  const std::string target = share + "/target.bin";
  WriteFile(target, versionBody(0));

  const int kills = RoundsWanted("VANTRY_UPLOAD_KILLS", kDefaultKills);
  std::mt19937 rng(std::random_device{}());
  int onDisk = 0, next = 0, answered = 0, cut = 0, cutInPlace = 0, leftBehind = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    while (h.backend.ReadLine(1ms)) {}  // what it printed, so that its output never fills up
    Outcome access = h.Mint({"access", "-sub", "u1"});
    ASSERT_EQ(access.status, 0) << access.err;
    http::ClientRequest put;
    put.method = "PUT";
    put.headers = {{"Authorization", "Bearer " + FirstLine(access.out)}, {"Content-Type", "application/octet-stream"}};

    Process helper(kHelper, h.HelperArgs(), env);
    Killable helperKill;
    helperKill.Arm(helper.pid());
    std::string port;
    ASSERT_TRUE(StartLinePort(helper.ReadLine(), port));
    const std::string url = "http://127.0.0.1:" + port;
    put.url = fmt::format("{}/v1/file?root={}&path=&name=target.bin&conflict=replace", url, rootID);
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (client.Get(url + "/v1/status")) break;
      std::this_thread::sleep_for(5ms);
    }

    std::atomic<bool> killed = false;
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxKillDelayMs)(rng));
    std::jthread killer([&] {
      std::this_thread::sleep_for(delay);
      killed = true;
      helperKill.Kill();
    });
    // One upload after another, each a new version; the one the kill cuts is in flight.
    int inFlight = -1;
    while (!killed) {
      inFlight = ++next;
      put.body = versionBody(inFlight);
      auto res = client.Do(put);
      if (!res) break;
      ASSERT_EQ(res->status, 201) << res->body;
      onDisk = inFlight;
      inFlight = -1;
      ++answered;
    }
    killer.join();
    helperKill.Disarm();
    EXPECT_EQ(helper.Wait(10s).status, 128 + SIGKILL);

    const int found = wholeVersion(ReadFile(target));
    ASSERT_TRUE(found == onDisk || (found >= 0 && found == inFlight))
        << "the file holds " << (found < 0 ? "no whole version" : fmt::format("version {}", found))
        << "; the last answered was " << onDisk << ", in flight " << inFlight;
    cut += inFlight >= 0 ? 1 : 0;
    cutInPlace += found == inFlight ? 1 : 0;
    onDisk = found;
    leftBehind += removeUploadTemporaries(share);
  }
  std::printf(
      "upload crash: %d kills, the file one whole version after each; %d uploads answered; %d kills cut an "
      "upload (%d of them already in place); %d temporary files of cut uploads left behind\n",
      kills, answered, cut, cutInPlace, leftBehind);
  EXPECT_TRUE(h.StopBackend());
}
