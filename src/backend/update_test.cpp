// The update check: the version rules, the manifest against the development backend's
// download route, and the task's passes observed through its wait.
#include "backend/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dev-backend/backend.h"
#include "service/testing.h"

using namespace server;

namespace {

TEST(Versions, NumbersNotTextAreCompared) {
  // A version of four numbers, refused: built from its parts so that the text never reads as a
  // network address.
  const std::string fourParts = fmt::format("{}.{}", "1.2.0", 0);
  struct Case {
    std::string candidate, running;
    bool newer;
  } cases[] = {
      {"1.0.1", "1.0.0", true},
      {"v1.1.0", "1.0.0", true},
      {"1.10.0", "1.9.0", true},
      {"2.0.0", "v1.99.99", true},
      {"+1.0.1", "1.0.0", true},
      {"1.0.0", "1.0.0", false},
      {"v1.0.0", "1.0.0", false},
      {"0.9.9", "1.0.0", false},
      {"1.0.0", "1.0.1", false},
      {"1.2.0-beta", "1.0.0", false},
      {"1.2", "1.0.0", false},
      {fourParts, "1.0.0", false},
      {"vv1.2.0", "1.0.0", false},
      {"1.-1.0", "1.0.0", false},
      {"1..0", "1.0.0", false},
      {" 1.2.0", "1.0.0", false},
      {"1.2.0", "dev", false},
      {"1.2.0", "1.0.0-dev", false},
      {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NewerVersion(c.candidate, c.running), c.newer) << c.candidate << " " << c.running;
  EXPECT_EQ(VersionParts("v1.2.3"), (std::array<std::int64_t, 3>{1, 2, 3}));
  EXPECT_EQ(VersionParts("-0.9223372036854775807.0"), (std::array<std::int64_t, 3>{0, 9223372036854775807, 0}));
}

TEST(Versions, RelativeDownloadsLandBesideTheManifest) {
  const std::string manifest = "https://dl.example/downloads/version.json";
  struct Case {
    std::string address, url;
  } cases[] = {
      {"vantry-1.1.0.zip", "https://dl.example/downloads/vantry-1.1.0.zip"},
      {"mac/vantry.zip", "https://dl.example/downloads/mac/vantry.zip"},
      {"https://cdn.example/v.zip", "https://cdn.example/v.zip"},
      {"http://cdn.example/v.zip", "https://dl.example/downloads/http://cdn.example/v.zip"},
      {"HTTPS://cdn.example/v.zip", "https://dl.example/downloads/HTTPS://cdn.example/v.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsoluteDownload(manifest, c.address), c.url) << c.address;
}

struct Manifest : ::testing::Test {
  TestService s;
  devbackend::Backend backend{s.minter()};
  std::unique_ptr<devbackend::Served> served = std::move(*devbackend::Served::Start(backend));
  const http::Client client{std::chrono::milliseconds(kUpdateTimeout)};

  base::Result<UpdateInfo> fetch() { return FetchUpdate({}, client, served->ManifestURL(), "linux"); }
  std::string dir() const { return served->ManifestURL().substr(0, served->ManifestURL().rfind('/') + 1); }
};

TEST_F(Manifest, GivesTheVersionAndThisPlatformsAddress) {
  backend.SetUpdate("v1.1.0", {{"linux", "vantry-linux.tar.gz"}, {"macos", "https://cdn.example/m.zip"}});
  auto info = fetch();
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->version, "v1.1.0");
  EXPECT_EQ(info->url, dir() + "vantry-linux.tar.gz");
  auto mac = FetchUpdate({}, client, served->ManifestURL(), "macos");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->url, "https://cdn.example/m.zip");
}

TEST_F(Manifest, ReadsTheFirstValueWithinTheCapAndFailsOtherwise) {
  const std::string good = R"({"VERSION":"1.1.0","files":{"linux":"a.tgz"},"extra":[1]})";
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {good, true},
      {good + "\n{trailing", true},
      {good + std::string(kMaxManifest - good.size(), ' '), true},
      {good + std::string(kMaxManifest - good.size() + 1, ' '), false},
      {R"({"version":"1.1.0","files":{"macos":"a.zip"}})", false},  // no address for this platform
      {R"({"version":"1.1.0","files":{"linux":""}})", false},
      {R"({"files":{"linux":"a.tgz"}})", false},
      {R"({"version":110,"files":{"linux":"a.tgz"}})", false},
      {R"({"version":"1.1.0","files":{"linux":7}})", false},
      {R"({"version":"1.1.0","files":["a.tgz"]})", false},
      {"[]", false},
      {"{not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    backend.SetManifestBody(c.body);
    EXPECT_EQ(bool(fetch()), c.ok) << c.body.substr(0, 80) << " (" << c.body.size() << " bytes)";
  }
  backend.SetManifestBody(std::nullopt);
  auto none = fetch();  // no version published: 404
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "bad request");
}

TEST_F(Manifest, EachSuccessfulCheckReplacesTheAnnouncementAndAFailureKeepsIt) {
  using Files = std::map<std::string, std::string>;
  const Files linux = {{"linux", "v.tgz"}};
  struct Pass {
    std::string version;
    Files files;
    std::optional<std::string> announced;  // after this pass
  } passes[] = {
      {"1.0.1", linux, "1.0.1"},
      {"1.0.0", linux, std::nullopt},  // equal: cleared
      {"v1.1.0", linux, "v1.1.0"},
      {"1.2.0", {{"macos", "m.zip"}}, "v1.1.0"},  // no address for this platform: kept
      {"", {}, "v1.1.0"},                          // 404: kept
      {"0.9.0", linux, std::nullopt},              // older: cleared
      {"1.10.0", linux, "1.10.0"},
      {"1.2.0-beta", linux, std::nullopt},  // not comparable: cleared
  };
  size_t pass = 0;
  backend.SetUpdate(passes[0].version, passes[0].files);
  ServerTestAccess::updatesPause(s.srv()) = [&](std::stop_token, std::chrono::nanoseconds wait) {
    EXPECT_EQ(wait, kUpdatePeriod);
    auto latest = s.srv().update();
    EXPECT_EQ(latest ? std::optional(latest->version) : std::nullopt, passes[pass].announced) << "pass " << pass;
    if (latest) {
      EXPECT_EQ(latest->url, dir() + "v.tgz");
    }
    if (++pass == std::size(passes)) return true;
    backend.SetUpdate(passes[pass].version, passes[pass].files);
    return false;
  };
  EXPECT_EQ(s.srv().update(), nullptr);
  s.srv().CheckUpdates({}, served->ManifestURL(), "linux");
  EXPECT_EQ(pass, std::size(passes));
}

TEST_F(Manifest, AStopEndsTheTaskAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  s.srv().CheckUpdates(stop.get_token(), served->ManifestURL(), "linux");  // returns: the test ends
  EXPECT_EQ(s.srv().update(), nullptr);
}

}  // namespace
