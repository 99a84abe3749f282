// The helper and the development backend end to end: keys at start, linking with the code the
// console shows, the "linked" notice reaching the backend, and an interrupt during the hourly
// wait of the key refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/json.h"
#include "config/data.h"
#include "config/store.h"
#include "http/client.h"
#include "http/listener.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const std::string kHelper = VANTRY_HELPER_BIN;
const std::string kBackend = VANTRY_DEV_BACKEND_BIN;

bool match(const std::string& line, const std::regex& re, std::string& out) {
  std::smatch m;
  if (!std::regex_match(line, m, re)) return false;
  out = m[1];
  return true;
}

// A temporary home, the development backend started with its keys in it, and the path for the
// helper's settings file.
struct HelperWithDevBackend : ::testing::Test {
  TempDir home;
  const std::map<std::string, std::string> env{{"HOME", home.path()}, {"VANTRY_INTERNET_PROBES", ""}};
  const std::string keyDir = home / "backend";
  const std::string cfg = home / "cfg/config.json";
  std::unique_ptr<Process> backendProcess;
  std::string apiBase;

  void SetUp() override {
    backendProcess = std::make_unique<Process>(kBackend, std::vector<std::string>{"-dir", keyDir, "-port", "0"}, env);
    auto first = backendProcess->ReadLine();
    ASSERT_TRUE(first);
    ASSERT_TRUE(match(*first, std::regex("vantry-dev-backend on (http://127\\.0\\.0\\.1:[0-9]+/api)"), apiBase))
        << *first;
  }
  Process& backend() { return *backendProcess; }
};

// A settings file at cfg with a port free a moment ago (the helper also tries the nine after
// it) and the given links.
void writeSettings(const std::string& cfg, const std::vector<config::Link>& links) {
  auto s = config::Store::Open(cfg);
  ASSERT_TRUE(s);
  int port = http::Listen(0)->Port();
  ASSERT_TRUE((*s)->Update([&](config::Data& d) -> base::Status {
    d.Port = port;
    for (const auto& l : links) d.Links.push_back(l);
    return {};
  }));
}

}  // namespace

TEST_F(HelperWithDevBackend, KeysAtStartLinkWithTheConsoleCodeNoticeAndInterrupt) {
  ASSERT_NO_FATAL_FAILURE(writeSettings(cfg, {}));
  Process helper(kHelper, {"-config", cfg, "-background", "-api", apiBase}, env);
  auto startLine = helper.ReadLine();
  ASSERT_TRUE(startLine);
  const auto started = std::chrono::steady_clock::now();
  std::string port;
  ASSERT_TRUE(match(*startLine, std::regex("Vantry Connect [^ ]+ on http://127\\.0\\.0\\.1:([0-9]+)/"), port))
      << *startLine;
  auto codeLine = helper.ReadLine();
  ASSERT_TRUE(codeLine);
  std::string code;
  ASSERT_TRUE(match(*codeLine,
                    std::regex("Link code: ([A-Z2-9]{4}-[A-Z2-9]{4}) \\(until [0-9]{2}:[0-9]{2}\\)\\. In Vantry: File "
                               "Manager \u2192 Connect this PC\\."),
                    code))
      << *codeLine;

  const std::string helperURL = "http://127.0.0.1:" + port;
  const http::Client client(5s);
  bool keys = false;
  while (!keys && std::chrono::steady_clock::now() - started < 1s) {
    auto status = client.Get(helperURL + "/v1/status");
    ASSERT_TRUE(status) << status.error().text;
    keys = status->body.find("\"keys\":true") != std::string::npos;
    if (!keys) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(keys) << "the helper holds the backend's key within a second of starting";

  Outcome minted = testsupport::Run(kBackend,
                                    {"mint", "link", "-dir", keyDir, "-code", code, "-sub", "u1", "-ws", "w1", "-name",
                                     "Ada", "-lid", "l_e2e", "-lsec", "s3cret"},
                                    env);
  ASSERT_EQ(minted.status, 0) << minted.err;
  std::string token = minted.out.substr(0, minted.out.find('\n'));
  auto linked =
      client.Post(helperURL + "/v1/link", "application/json", base::EncodeJSON(base::json::object{{"token", token}}));
  ASSERT_TRUE(linked) << linked.error().text;
  ASSERT_EQ(linked->status, 200) << linked->body;
  const std::string helperID = config::DecodeData(ReadFile(cfg)).value().HelperID;
  EXPECT_EQ(linked->body, "{\"helperId\":\"" + helperID + "\",\"linked\":true}\n");

  std::optional<std::string> notice;
  while ((notice = backend().ReadLine(10s)) && !notice->starts_with("notice ")) {}
  ASSERT_TRUE(notice) << "the backend received no notice";
  EXPECT_EQ(*notice,
            fmt::format(R"(notice linked {{"helperId":"{}","linkId":"l_e2e","rootId":"","secret":"s3cret"}} -> 200)",
                        helperID));

  // The helper drops the notice once the backend's answer is in.
  bool dropped = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !dropped && std::chrono::steady_clock::now() < until;) {
    auto d = config::DecodeData(ReadFile(cfg));
    dropped = d && d->Pending.empty();
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped) << "the delivered notice left the settings file";

  // The key refresh now waits its hour; an interrupt ends the program at once.
  helper.Signal(SIGINT);
  Outcome ended = helper.Wait(3s);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(ended.err, ::testing::Not(HasSubstr("public keys:")));

  backend().Signal(SIGINT);
  EXPECT_EQ(backend().Wait(5s).status, 0);
}

// One-shot commands change the settings 100 times while the helper serving from the same file
// changes them too (the keys at start, a link, the delivered notice): afterwards every change of
// both sides is in the file, and the helper serves a share that a command added at once.
TEST_F(HelperWithDevBackend, OneShotCommandsAndTheServingHelperKeepEachOthersChanges) {
  constexpr int kCommands = 100;
  ASSERT_NO_FATAL_FAILURE(writeSettings(cfg, {}));
  Process helper(kHelper, {"-config", cfg, "-background", "-api", apiBase}, env);
  std::string port, code;
  ASSERT_TRUE(match(helper.ReadLine().value_or(""),
                    std::regex("Vantry Connect [^ ]+ on http://127\\.0\\.0\\.1:([0-9]+)/"), port));
  ASSERT_TRUE(match(helper.ReadLine().value_or(""), std::regex("Link code: ([A-Z2-9]{4}-[A-Z2-9]{4}) .*"), code));
  const std::string helperURL = "http://127.0.0.1:" + port;

  // The command side: one process per change, each adding an origin as it starts.
  auto origin = [](int i) { return fmt::format("http://cmd{:03}.example", i); };
  std::vector<int> statuses;
  std::thread commands([&] {
    for (int i = 0; i < kCommands; ++i)
      statuses.push_back(testsupport::Run(kHelper, {"-config", cfg, "-allow-origin", origin(i), "-roots"}, env).status);
  });

  // The helper side meanwhile: the keys it fetches at start, a link, the delivered notice.
  const http::Client client(5s);
  Outcome minted = testsupport::Run(
      kBackend, {"mint", "link", "-dir", keyDir, "-code", code, "-sub", "u1", "-lid", "l_e2e", "-lsec", "s3cret"}, env);
  bool keys = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !keys && std::chrono::steady_clock::now() < until;) {
    auto status = client.Get(helperURL + "/v1/status");
    keys = status && status->body.find("\"keys\":true") != std::string::npos;
    if (!keys) std::this_thread::sleep_for(10ms);
  }
  auto linked =
      client.Post(helperURL + "/v1/link", "application/json",
                  base::EncodeJSON(base::json::object{{"token", minted.out.substr(0, minted.out.find('\n'))}}));
  bool delivered = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !delivered && std::chrono::steady_clock::now() < until;) {
    auto d = config::DecodeData(ReadFile(cfg));
    delivered = d && !d->Links.empty() && d->Pending.empty();
    if (!delivered) std::this_thread::sleep_for(10ms);
  }
  commands.join();
  ASSERT_EQ(minted.status, 0) << minted.err;
  EXPECT_TRUE(keys);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->status, 200) << linked->body;
  EXPECT_TRUE(delivered) << "the helper dropped the delivered notice";
  EXPECT_EQ(statuses, std::vector<int>(kCommands, 0));

  auto saved = config::DecodeData(ReadFile(cfg));
  ASSERT_TRUE(saved);
  for (int i = 0; i < kCommands; ++i)
    EXPECT_THAT(saved->AllowedOrigins, ::testing::Contains(origin(i))) << "every command's change is in the file";
  EXPECT_FALSE(saved->PublicKeys.empty()) << "the helper's keys are in the file";
  ASSERT_EQ(saved->Links.size(), 1u);
  EXPECT_EQ(saved->Links[0].ID, "l_e2e") << "the helper's link is in the file";
  EXPECT_TRUE(saved->Pending.empty());

  // A share that a command adds is served at once, without a restart.
  const std::string share = home / "share";
  std::filesystem::create_directories(share);
  Outcome added = testsupport::Run(kHelper, {"-config", cfg, "-add-root", share, "-name", "Shared by a command"}, env);
  ASSERT_EQ(added.status, 0) << added.err;
  Outcome access = testsupport::Run(kBackend, {"mint", "access", "-dir", keyDir, "-sub", "u1"}, env);
  ASSERT_EQ(access.status, 0) << access.err;
  http::ClientRequest roots;
  roots.url = helperURL + "/v1/roots";
  roots.headers = {{"Authorization", "Bearer " + access.out.substr(0, access.out.find('\n'))}};
  auto listed = client.Do(roots);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_THAT(listed->body, HasSubstr("\"name\":\"Shared by a command\""));

  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.Wait(5s).status, 0);
  backend().Signal(SIGINT);
  EXPECT_EQ(backend().Wait(5s).status, 0);
}
