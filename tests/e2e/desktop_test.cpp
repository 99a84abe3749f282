// The built program with other starts of itself and the desktop around it: the hand-over
// between two starts from the same settings (real helpers, and small fakes for peers of
// another version), the settings window at start, and the update check asking its manifest.
// Fake browsers and xdg-open on PATH record what would have been opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/json.h"
#include "config/store.h"
#include "dev-backend/backend.h"
#include "http/client.h"
#include "http/server.h"
#include "support/fakebin.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace testsupport;
using Args = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kBin = VANTRY_HELPER_BIN;

// A peer that answers like a helper of the given settings and version, and answers the quit
// and show requests with chosen statuses. After a 204 to the quit it stops listening unless
// told to keep its port.
class FakeHelper {
 public:
  struct Answers {
    std::string version;
    int quit = 204;
    int show = 204;
    bool keepPort = false;
  };
  FakeHelper(int port, const config::Data& settings, Answers answers)
      : helperID_(settings.HelperID),
        secret_(settings.AdminSecret),
        answers_(std::move(answers)),
        engine_([this](http::Request& r, http::Response& w) { handle(r, w); }) {
    auto l = http::ListenOn(port);
    EXPECT_TRUE(l) << l.error().text;
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)engine_.Serve(std::move(l)); });
  }
  ~FakeHelper() {
    if (stopper_.joinable()) stopper_.join();
    (void)engine_.Shutdown(std::chrono::seconds(1));
    serving_.join();
  }

 private:
  void handle(http::Request& r, http::Response& w) {
    if (r.path == "/v1/status") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(base::EncodeJSON(base::json::object{{"helperId", helperID_}, {"version", answers_.version}}));
      return;
    }
    if (r.headers.Get("X-Admin-Key") != secret_) return w.WriteHeader(403);
    if (r.path == "/admin/show") return w.WriteHeader(answers_.show);
    if (r.path == "/admin/entry") return w.WriteHeader(r.headers.Get("X-Entry-Key").size() == 32 ? 204 : 400);
    w.WriteHeader(answers_.quit);
    if (answers_.quit == 204 && !answers_.keepPort) {
      stopper_ = std::thread([this] { (void)engine_.Shutdown(std::chrono::seconds(1)); });
    }
  }
  const std::string helperID_, secret_;
  const Answers answers_;
  http::Server engine_;
  std::thread serving_, stopper_;
};

struct Desktop : ::testing::Test {
  TempDir home;
  FakeBin bin{home / "bin"};
  std::string cfg = home / "xdg/VantryHelper/config.json";
  int base = 0;
  std::map<std::string, std::string> env;

  void SetUp() override {
    auto held = TakeTenPorts(base);  // released at once: the helpers get a range that is free
    ASSERT_EQ(held.size(), 10u);
    auto s = config::Store::Open(cfg);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Update([&](config::Data& d) -> base::Status {
      d.Port = base;
      return {};
    }));
    bin.Add("google-chrome");
    bin.Add("xdg-open");
    env = {{"HOME", home.path()},
           {"XDG_CONFIG_HOME", home / "xdg"},
           {"XDG_CACHE_HOME", home / "cache"},
           {"PATH", bin.dir()},
           {"VANTRY_INTERNET_PROBES", ""},
           {"VANTRY_UPDATE_MANIFEST", ""},
           {"DISPLAY", ":0"},
           {"WAYLAND_DISPLAY", ""}};
  }
  config::Data settings() const { return (*config::Store::Open(cfg))->Get(); }
  Args args(Args extra) const {
    Args a{"-config", cfg, "-api", "http://127.0.0.1:9/api"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::unique_ptr<Process> start(Args extra) { return std::make_unique<Process>(kBin, args(extra), env); }
  Outcome run(Args extra) { return testsupport::Run(kBin, args(extra), env); }
  std::string startLine(int port) const { return fmt::format("Vantry Connect 1.0.0 on http://127.0.0.1:{}/", port); }
  // The browser arguments of a window on the settings entry of the helper at port: a one-time
  // entry key of 32 hexadecimal digits, never the lasting settings key (48), which any user of
  // the computer could read from the browser's command line.
  ::testing::Matcher<Args> window(int port) const {
    return ::testing::ElementsAre(
        ::testing::MatchesRegex(fmt::format(R"(--app=http://127\.0\.0\.1:{}/admin/enter\?k=[0-9a-f]{{32}})", port)),
        "--window-size=400,760", "--no-first-run", "--no-default-browser-check",
        "--user-data-dir=" + home / "cache/VantryHelper/window");
  }
  static void stop(Process& p) {
    p.Signal(SIGINT);
    auto o = p.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
  }
};

TEST_F(Desktop, ASecondStartShowsTheRunningHelpersWindowAndEnds) {
  auto first = start({"-background"});
  ASSERT_EQ(first->ReadLine(), startLine(base));
  auto second = run({});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, fmt::format("Vantry Connect is already running on port {}.\n", base));
  ASSERT_TRUE(bin.WaitCalls("google-chrome", 1));  // opened by the first helper's show action
  EXPECT_THAT(bin.Calls("google-chrome"), ElementsAre(window(base)));

  auto quiet = run({"-background", "-open"});  // -open plays no part in the hand-over
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, second.out);
  stop(*first);
  EXPECT_EQ(bin.Calls("google-chrome").size(), 1u);
  EXPECT_TRUE(bin.Calls("xdg-open").empty());
}

// Probing and binding are two steps: without the serve lock, two starts at the same moment both
// found nothing and both served the same settings in about one try of six.
TEST_F(Desktop, OfTwoStartsAtTheSameMomentExactlyOneServes) {
  const std::string handedOver = fmt::format("Vantry Connect is already running on port {}.", base);
  for (int round = 0; round < 10; ++round) {
    std::unique_ptr<Process> both[] = {start({"-background"}), start({"-background"})};
    std::optional<std::string> lines[] = {both[0]->ReadLine(), both[1]->ReadLine()};
    const int serving = lines[0] == startLine(base) ? 0 : 1;
    EXPECT_EQ(lines[serving], startLine(base)) << "round " << round;
    EXPECT_EQ(lines[1 - serving], handedOver) << "round " << round;
    auto ended = both[1 - serving]->Wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    stop(*both[serving]);
  }
}

TEST_F(Desktop, TheWindowOpensAtStartUnlessInTheBackground) {
  int calls = 0;
  for (Args flags : {Args{}, Args{"-open", "-background"}}) {
    auto p = start(flags);
    ASSERT_EQ(p->ReadLine(), startLine(base));
    ASSERT_TRUE(bin.WaitCalls("google-chrome", ++calls)) << flags.size();
    stop(*p);
  }
  const auto windows = bin.Calls("google-chrome");
  EXPECT_THAT(windows, ElementsAre(window(base), window(base)));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_NE(windows[0][0], windows[1][0]);  // each window has a key of its own
}

TEST_F(Desktop, AnotherVersionThatQuitsIsReplacedOnItsPort) {
  auto old = std::make_unique<FakeHelper>(base, settings(), FakeHelper::Answers{.version = "0.9.0"});
  auto p = start({"-background"});
  EXPECT_EQ(p->ReadLine(), startLine(base));
  stop(*p);
}

TEST_F(Desktop, AnotherVersionThatDoesNotQuitIsLeftRunning) {
  const int port = base + 3;  // the probe walks the ten ports
  for (auto answers :
       {FakeHelper::Answers{.version = "0.9.0", .quit = 403}, FakeHelper::Answers{.version = "2.0.0", .quit = 501},
        FakeHelper::Answers{.version = "0.9.0", .quit = 204, .keepPort = true}}) {
    FakeHelper peer(port, settings(), answers);
    auto o = run({"-background"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, fmt::format("An older Vantry Connect ({}) is running on port {}: quit it first.\n",
                                 answers.version, port));
  }
}

TEST_F(Desktop, ASameVersionPeerThatCannotShowGetsAWindowFromTheNewStart) {
  FakeHelper peer(base + 1, settings(), FakeHelper::Answers{.version = "1.0.0", .show = 501});
  auto o = run({});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("Vantry Connect is already running on port {}.\n", base + 1));
  ASSERT_TRUE(bin.WaitCalls("google-chrome", 1));
  EXPECT_THAT(bin.Calls("google-chrome"), ElementsAre(window(base + 1)));
}

// The entry key lives only in the window's address: with no browser to start, each way in says
// so on standard error, and -open gives the person the address itself, which opens the settings
// once.
TEST_F(Desktop, WithoutABrowserEveryStartSaysHowToGetIn) {
  env["PATH"] = home / "empty";  // no browser and no xdg-open: no window can be opened
  const std::string noWindow = "The settings window could not be opened (xdg-open: not found on PATH): ";
  const std::string askOpen = noWindow + "run vantry-helper -open to get an address to open in a browser";
  const std::string address = fmt::format(R"(Settings: (http://127\.0\.0\.1:{}/admin/enter\?k=[0-9a-f]{{32}}))", base);
  auto enters = [](const std::string& url) {
    auto r = http::Client(std::chrono::seconds(5)).Get(url);
    return r && r->status == 303 && r->Header("Set-Cookie").starts_with("vch_admin=");
  };

  auto plain = start({});
  ASSERT_EQ(plain->ReadLine(), startLine(base));
  std::optional<std::string> said;
  while ((said = plain->ReadErrLine()) && said->find("settings window") == std::string::npos) {}  // other logs
  ASSERT_TRUE(said);
  EXPECT_THAT(*said, ::testing::EndsWith(askOpen));
  stop(*plain);

  auto opened = start({"-open"});
  ASSERT_EQ(opened->ReadLine(), startLine(base));
  std::optional<std::string> line;
  while ((line = opened->ReadLine()) && !line->starts_with("Settings: ")) {}  // after the start lines
  std::smatch m;
  ASSERT_TRUE(line && std::regex_match(*line, m, std::regex(address))) << line.value_or("(none)");
  EXPECT_TRUE(enters(m[1].str()));
  EXPECT_FALSE(enters(m[1].str())) << "good once";

  // The serving helper cannot show a window either; the second start says so in its place.
  auto second = run({});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, fmt::format("Vantry Connect is already running on port {}.\n", base));
  EXPECT_THAT(second.err, ::testing::EndsWith(askOpen + "\n"));
  auto withOpen = run({"-open"});
  EXPECT_EQ(withOpen.status, 0) << withOpen.err;
  EXPECT_THAT(withOpen.err, HasSubstr(noWindow + "open the address below in a browser"));
  std::string shown = withOpen.out.substr(withOpen.out.find('\n') + 1);
  ASSERT_TRUE(std::regex_match(shown, m, std::regex(address + "\n"))) << withOpen.out;
  EXPECT_TRUE(enters(m[1].str())) << "a key the serving helper took from the second start";

  // A browser on PATH is no help without a graphical session: nothing is started.
  env["PATH"] = bin.dir();
  env["DISPLAY"] = "";
  auto headless = run({"-open"});
  EXPECT_EQ(headless.status, 0) << headless.err;
  EXPECT_THAT(headless.err, HasSubstr("(no graphical session: DISPLAY and WAYLAND_DISPLAY are not set)"));
  EXPECT_THAT(headless.out, HasSubstr("Settings: http://127.0.0.1:"));
  EXPECT_TRUE(bin.Calls("google-chrome").empty());
  opened->Signal(SIGINT);
  auto ended = opened->Wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_THAT(ended.err, HasSubstr(noWindow + "open the address below in a browser, once, within a minute"));
}

TEST_F(Desktop, TheUpdateCheckAsksTheManifestGivenInTheEnvironment) {
  devbackend::Backend backend{*auth::Minter::FromSeed(auth::Seed{})};
  backend.SetUpdate("1.0.1", devbackend::DefaultUpdateFiles("1.0.1"));
  auto served = std::move(*devbackend::Served::Start(backend));
  env["VANTRY_UPDATE_MANIFEST"] = served->ManifestURL();
  auto p = start({"-background"});
  ASSERT_EQ(p->ReadLine(), startLine(base));
  auto asked = [&] {
    auto r = backend.Requests();
    return std::find(r.begin(), r.end(), "GET " + std::string(devbackend::kManifestPath)) != r.end();
  };
  for (size_t n = 1; !asked() && backend.WaitRequests(n, std::chrono::seconds(10)); ++n) {}
  EXPECT_TRUE(asked());
  stop(*p);
}

}  // namespace
