// The helper and the development backend end to end: keys at start, linking with the code the
// console shows, the "linked" notice reaching the backend, and an interrupt during the hourly
// wait of the key refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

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

}  // namespace

TEST(HelperWithDevBackend, KeysAtStartLinkWithTheConsoleCodeNoticeAndInterrupt) {
  TempDir home;
  const std::map<std::string, std::string> env{{"HOME", home.path()}, {"VANTRY_INTERNET_PROBES", ""}};
  const std::string keyDir = home / "backend";

  Process backend(kBackend, {"-dir", keyDir, "-port", "0"}, env);
  auto first = backend.ReadLine();
  ASSERT_TRUE(first);
  std::string apiBase;
  ASSERT_TRUE(match(*first, std::regex("vantry-dev-backend on (http://127\\.0\\.0\\.1:[0-9]+/api)"), apiBase)) << *first;

  const std::string cfg = home / "cfg/config.json";
  {
    auto s = config::Store::Open(cfg);
    ASSERT_TRUE(s);
    int port = http::Listen(0)->Port();  // free a moment ago; the helper also tries the nine after it
    ASSERT_TRUE((*s)->Update([&](config::Data& d) -> base::Status {
      d.Port = port;
      return {};
    }));
  }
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

  Outcome minted = testsupport::Run(kBackend, {"mint", "link", "-dir", keyDir, "-code", code, "-sub", "u1", "-ws", "w1",
                                  "-name", "Ada", "-lid", "l_e2e", "-lsec", "s3cret"},
                       env);
  ASSERT_EQ(minted.status, 0) << minted.err;
  std::string token = minted.out.substr(0, minted.out.find('\n'));
  auto linked = client.Post(helperURL + "/v1/link", "application/json",
                            base::EncodeJSON(base::json::object{{"token", token}}));
  ASSERT_TRUE(linked) << linked.error().text;
  ASSERT_EQ(linked->status, 200) << linked->body;
  const std::string helperID = config::DecodeData(ReadFile(cfg)).value().HelperID;
  EXPECT_EQ(linked->body, "{\"helperId\":\"" + helperID + "\",\"linked\":true}\n");

  std::optional<std::string> notice;
  while ((notice = backend.ReadLine(10s)) && !notice->starts_with("notice ")) {
  }
  ASSERT_TRUE(notice) << "the backend received no notice";
  EXPECT_EQ(*notice, fmt::format(R"(notice linked {{"helperId":"{}","linkId":"l_e2e","rootId":"","secret":"s3cret"}} -> 200)",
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

  backend.Signal(SIGINT);
  EXPECT_EQ(backend.Wait(5s).status, 0);
}
