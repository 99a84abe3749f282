// Serving end to end: the built program's start lines, its answers, and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config/store.h"
#include "http/client.h"
#include "http/listener.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kBin = VANTRY_HELPER_BIN;

struct Serving : ::testing::Test {
  TempDir home;
  int base = 0;

  void SetUp() override {
    auto held = TakeTenPorts(base);  // released at once: the helper gets a range that is free
    ASSERT_EQ(held.size(), 10u);
  }
  // Writes a settings file at cfg with the test's port.
  void settings(const std::string& cfg, bool linkAndShare = false) {
    auto s = config::Store::Open(cfg);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Update([&](config::Data& d) -> base::Status {
      d.Port = base;
      return {};
    }));
    if (linkAndShare) {
      config::Link l;
      l.ID = "l_1";
      l.OwnerID = "u1";
      ASSERT_TRUE((*s)->AddLink(l));
      ASSERT_TRUE((*s)->AddRoot(home.path(), "Home", "l_1"));
    }
  }
  std::unique_ptr<Process> start(const std::string& cfg) {
    return std::make_unique<Process>(
        kBin, std::vector<std::string>{"-config", cfg, "-background", "-api", "http://127.0.0.1:9/api"},
        std::map<std::string, std::string>{{"HOME", home.path()}, {"VANTRY_INTERNET_PROBES", ""}});
  }
  static http::ClientResponse get(int port, const std::string& path) {
    auto r = http::Client(std::chrono::seconds(5)).Get(fmt::format("http://127.0.0.1:{}{}", port, path));
    return r ? *r : http::ClientResponse{-1, {}, r.error().text, false};
  }
};

}  // namespace

TEST_F(Serving, PrintsStartLinesAnswersAndEndsOnInterrupt) {
  std::string cfg = home / "a/config.json";
  settings(cfg);
  auto p = start(cfg);
  EXPECT_EQ(p->ReadLine(), fmt::format("Vantry Connect 1.0.0 on http://127.0.0.1:{}/", base));
  auto code = p->ReadLine();
  ASSERT_TRUE(code);
  EXPECT_TRUE(std::regex_match(
      *code, std::regex("Link code: [A-Z2-9]{4}-[A-Z2-9]{4} \\(until [0-2][0-9]:[0-5][0-9]\\)\\. In Vantry: File "
                        "Manager \u2192 Connect this PC\\.")))
      << *code;
  // A folder of this computer, ready to paste: the person's Documents folder.
  EXPECT_EQ(p->ReadLine(), "No folder shared yet: run vantry-helper -add-root \"" + home.path() + "/Documents\"");
  auto status = get(base, "/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.body, HasSubstr("\"linked\":false"));
  p->Signal(SIGINT);
  auto o = p->Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(get(base, "/v1/status").status, -1);  // the port is closed
}

// launchd and the desktop's log-out stop the helper with SIGTERM: a graceful end, status 0.
TEST_F(Serving, EndsGracefullyOnTermination) {
  std::string cfg = home / "t/config.json";
  settings(cfg, true);
  auto p = start(cfg);
  ASSERT_EQ(p->ReadLine(), fmt::format("Vantry Connect 1.0.0 on http://127.0.0.1:{}/", base));
  EXPECT_EQ(get(base, "/v1/status").status, 200);
  p->Signal(SIGTERM);
  auto o = p->Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(get(base, "/v1/status").status, -1);
}

TEST_F(Serving, RefusesAPortOutsideTheRange) {
  for (std::int64_t port : {std::int64_t{70000}, std::int64_t{-1}}) {
    std::string cfg = home / fmt::format("p{}/config.json", port);
    settings(cfg);
    ASSERT_TRUE((*config::Store::Open(cfg))->Update([&](config::Data& d) -> base::Status {
      d.Port = port;
      return {};
    }));
    auto o = start(cfg)->Wait();
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(fmt::format("settings: port {} is outside 1 to 65535", port)));
  }
}

namespace {

// The soft and hard limits on open files of process pid, from /proc.
std::pair<std::string, std::string> fileLimits(int pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(std::min<std::size_t>(line.size(), 26)));
    std::string soft, hard;
    if (line.starts_with("Max open files") && words >> soft >> hard) return {soft, hard};
  }
  return {};
}

}  // namespace

TEST_F(Serving, LinkedAndSharingPrintsOnlyTheStartLineAndQuitsOnRequest) {
  std::string cfg = home / "b/config.json";
  settings(cfg, true);
  // Started with a low soft limit on open files, the helper raises it to the hard limit.
  struct rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  struct rlimit low = own;
  low.rlim_cur = std::min<rlim_t>(own.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto p = start(cfg);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(p->ReadLine(), fmt::format("Vantry Connect 1.0.0 on http://127.0.0.1:{}/", base));
  auto [soft, hard] = fileLimits(p->pid());
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
  http::ClientRequest quit;
  quit.method = "POST";
  quit.url = fmt::format("http://127.0.0.1:{}/admin/quit", base);
  quit.headers = {{"X-Admin-Key", (*config::Store::Open(cfg))->Get().AdminSecret}};
  auto res = http::Client(std::chrono::seconds(5)).Do(quit);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  auto o = p->Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
}

TEST_F(Serving, TakesTheNextPortOrFailsWhenAllTenAreTaken) {
  std::string first = home / "one/config.json", second = home / "two/config.json";
  settings(first);
  settings(second);
  auto a = start(first);
  ASSERT_THAT(a->ReadLine().value_or(""), HasSubstr(fmt::format(":{}/", base)));
  auto b = start(second);
  ASSERT_THAT(b->ReadLine().value_or(""), HasSubstr(fmt::format(":{}/", base + 1)));
  a->Signal(SIGINT);
  b->Signal(SIGINT);
  EXPECT_EQ(a->Wait().status, 0);
  EXPECT_EQ(b->Wait().status, 0);

  int taken = 0;
  auto held = TakeTenPorts(taken);
  ASSERT_EQ(held.size(), 10u);
  base = taken;
  settings(first);
  auto o = start(first)->Wait();
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr(fmt::format(" no free port from {}: ", taken)));
  EXPECT_EQ(o.out, "");
}
