// Notices to the backend and the connection state: single passes against the development
// backend, the notice task's wake-ups and stop with its waits observed, and the internet probe.
#include "backend/notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "dev-backend/backend.h"
#include "service/testing.h"

using namespace server;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using steady = std::chrono::steady_clock;

namespace {

auth::Minter backendKey() {
  auth::Seed seed{};
  seed.fill(3);
  return *auth::Minter::FromSeed(seed);
}

// A port nothing listens on.
int closedPort() { return http::Listen(0)->Port(); }

// Holds the backend's answer to a notice until Open; opens itself at the end of a test.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  bool isOpen = false;
  void Open() {
    if (!std::exchange(isOpen, true)) open.set_value();
  }
  ~Gate() { Open(); }
};

struct Notices : ::testing::Test {
  TestService s;
  devbackend::Backend backend{backendKey()};
  std::unique_ptr<devbackend::Served> served = std::move(*devbackend::Served::Start(backend));
  const http::Client client{std::chrono::milliseconds(kNoticeTimeout)};
  std::atomic<bool> internet = false;
  std::atomic<int> probes = 0;

  Notices() {
    setBase(served->APIBase());
    s.srv().internetUp = [this] {
      ++probes;
      return internet.load();
    };
  }
  void setBase(std::string base) {
    EXPECT_TRUE(s.store().Update([&](config::Data& d) -> base::Status {
      d.APIBase = base;
      return {};
    }));
  }
  void queue(std::vector<config::Notice> ns) {
    EXPECT_TRUE(s.store().Update([&](config::Data& d) -> base::Status {
      d.Pending = ns;
      return {};
    }));
  }
  std::vector<config::Notice> pending() { return s.store().Get().Pending; }
  void pass(std::stop_token stop = {}) { ServerTestAccess::sendNotices(s.srv(), stop, client); }
  std::string body(std::string link, std::string root, std::string secret) {
    return fmt::format(R"({{"helperId":"{}","linkId":"{}","rootId":"{}","secret":"{}"}})", s.store().Get().HelperID,
                       link, root, secret);
  }
};

const config::Notice kLinked{"linked", "l_1", "s1", ""};
const config::Notice kUnlinked{"unlinked", "l_2", "s2", ""};
const config::Notice kShareRemoved{"share-removed", "l_1", "s1", "r_9"};

}  // namespace

TEST_F(Notices, RepliesDecideTheNoticeAndTheState) {
  struct Case {
    int status;
    bool internet;
    bool dropped;
    std::int32_t state;
  } cases[] = {
      {200, false, true, kStateOnline},     {201, false, true, kStateOnline},   {204, false, true, kStateOnline},
      {403, false, true, kStateOnline},     {404, false, true, kStateOnline},   {400, false, false, kStateOnline},
      {401, false, false, kStateOnline},    {409, false, false, kStateOnline},  {429, false, false, kStateOnline},
      {500, true, false, kStateServerDown}, {500, false, false, kStateOffline}, {503, true, false, kStateServerDown},
      {503, false, false, kStateOffline},
  };
  for (const auto& c : cases) {
    queue({kLinked});
    s.srv().online = kStateUnknown;
    internet = c.internet;
    backend.SetNoticeStatus(c.status);
    pass();
    EXPECT_EQ(pending().empty(), c.dropped) << c.status;
    EXPECT_EQ(s.srv().online.load(), c.state) << c.status << " internet " << c.internet;
  }
  EXPECT_EQ(backend.Notices().size(), std::size(cases));
}

TEST_F(Notices, OneRequestPerNoticeInQueueOrderWhateverTheBaseEndsWith) {
  for (std::string tail : {"", "/", "///"}) {
    backend.SetNoticeStatus(0);
    setBase(served->APIBase() + tail);
    queue({kLinked, kUnlinked, kShareRemoved});
    const size_t before = backend.Notices().size();
    pass();
    EXPECT_TRUE(pending().empty()) << tail;
    auto got = backend.Notices();
    ASSERT_EQ(got.size(), before + 3) << tail;
    EXPECT_EQ(got[before].kind, "linked");
    EXPECT_EQ(got[before].body, body("l_1", "", "s1")) << "rootId is present and empty";
    EXPECT_EQ(got[before].contentType, "application/json");
    EXPECT_EQ(got[before + 1].kind, "unlinked");
    EXPECT_EQ(got[before + 1].body, body("l_2", "", "s2"));
    EXPECT_EQ(got[before + 2].kind, "share-removed");
    EXPECT_EQ(got[before + 2].body, body("l_1", "r_9", "s1"));
  }
  auto requests = backend.Requests();
  ASSERT_EQ(requests.size(), 9u);
  for (size_t i = 0; i < requests.size(); i += 3) {
    EXPECT_THAT(
        std::vector(requests.begin() + i, requests.begin() + i + 3),
        ElementsAre("POST /api/pc-helper/linked", "POST /api/pc-helper/unlinked", "POST /api/pc-helper/share-removed"));
  }
}

TEST_F(Notices, WithoutABaseNothingIsSentAndABrokenBaseDropsTheNotice) {
  queue({kLinked});
  setBase("");
  pass();
  EXPECT_THAT(pending(), ElementsAre(kLinked));
  setBase("http://[::1/api");
  pass();
  EXPECT_TRUE(pending().empty()) << "a base that makes no address can never be delivered to";
  EXPECT_EQ(s.srv().online.load(), kStateUnknown);
  EXPECT_EQ(probes.load(), 0);
  EXPECT_TRUE(backend.Requests().empty());
}

TEST_F(Notices, AnUnreachableBackendGetsEveryNoticeTriedOnEveryPass) {
  setBase(fmt::format("http://127.0.0.1:{}/api", closedPort()));
  queue({kLinked, kUnlinked, kShareRemoved});
  pass();
  EXPECT_EQ(probes.load(), 3);
  pass();
  EXPECT_EQ(probes.load(), 6);
  EXPECT_EQ(s.srv().online.load(), kStateOffline);
  EXPECT_THAT(pending(), ElementsAre(kLinked, kUnlinked, kShareRemoved));
}

TEST_F(Notices, NoticesQueuedDuringAPassStayForTheNext) {
  queue({kLinked, kUnlinked});
  backend.OnNotice([&](const devbackend::Notice& n) {
    if (n.kind != "linked") return;
    config::Link l;
    l.ID = "l_new";
    l.OwnerID = "u9";
    l.Secret = "s9";
    EXPECT_TRUE(s.store().AddLink(l));
  });
  pass();
  EXPECT_THAT(pending(), ElementsAre(config::Notice{"linked", "l_new", "s9", ""}));
  EXPECT_EQ(backend.Notices().size(), 2u);
}

TEST_F(Notices, AWakeDuringAPassGivesExactlyOneMorePass) {
  queue({kLinked});
  backend.SetNoticeStatus(500);  // the notice stays, so every pass sends it
  Gate gate;
  backend.OnNotice([opened = gate.opened](const devbackend::Notice&) { opened.wait(); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<steady::time_point> idles;  // the deadline of each wait
  ServerTestAccess::noticesIdle(s.srv()) = [&](std::stop_token st, steady::time_point until) {
    {
      std::lock_guard l(mu);
      idles.push_back(until);
    }
    cv.notify_all();
    s.srv().notify.WaitFor(st, until - steady::now());
    return !st.stop_requested();
  };
  std::jthread task([&](std::stop_token st) { s.srv().RunNotices(st); });
  ASSERT_TRUE(backend.WaitNotices(1, 10s));
  s.srv().wakeNotices();
  s.srv().wakeNotices();  // merges with the one already waiting
  gate.Open();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return idles.size() == 2; }));
    EXPECT_EQ(backend.Notices().size(), 2u) << "the wake-ups made one more pass";
    EXPECT_EQ(idles[0], idles[1]) << "a wake-up does not move the next tick";
    auto left = idles[0] - steady::now();
    EXPECT_GT(left, 0s);
    EXPECT_LE(left, kNoticeTick);
  }
  task.request_stop();
  task.join();
  EXPECT_EQ(backend.Notices().size(), 2u);
}

TEST_F(Notices, AStopDuringAPassEndsItAfterTheCurrentAttempt) {
  queue({kLinked, kUnlinked, kShareRemoved});
  Gate gate;
  backend.OnNotice([opened = gate.opened](const devbackend::Notice&) { opened.wait(); });
  std::jthread task([&](std::stop_token st) { s.srv().RunNotices(st); });
  ASSERT_TRUE(backend.WaitNotices(1, 10s));
  auto ended = std::async(std::launch::async, [&] {
    task.request_stop();
    task.join();
  });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the attempt in flight is cut at once";
  gate.Open();
  EXPECT_EQ(backend.Notices().size(), 1u);
  EXPECT_THAT(pending(), ElementsAre(kLinked, kUnlinked, kShareRemoved));
  EXPECT_EQ(probes.load(), 0) << "no probe is run for an attempt the stop cut";
}

TEST(InternetProbe, AddressesAndConnections) {
  EXPECT_THAT(probeAddresses(nullptr), ElementsAreArray(kDefaultProbes)) << "unset: the defaults";
  EXPECT_TRUE(probeAddresses("").empty());
  EXPECT_THAT(probeAddresses(" 127.0.0.1:1 ,, [::1]:2 "), ElementsAre("127.0.0.1:1", "[::1]:2"));

  auto listening = http::Listen(0);
  ASSERT_TRUE(listening);
  const std::string open = fmt::format("127.0.0.1:{}", listening->Port());
  const std::string closed = fmt::format("127.0.0.1:{}", closedPort());
  EXPECT_TRUE(probeAny({closed, open}, 3s));
  EXPECT_FALSE(probeAny({closed, "no-port", "127.0.0.1:"}, 3s));
  EXPECT_FALSE(probeAny({}, 3s));

  ::setenv(kProbesEnv, (closed + "," + open).c_str(), 1);
  EXPECT_TRUE(internetReachable());
  ::setenv(kProbesEnv, "", 1);
  EXPECT_FALSE(internetReachable()) << "an empty list turns the probe off";
  ::unsetenv(kProbesEnv);
}
