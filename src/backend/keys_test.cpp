// The backend's keys: one fetch against the development backend, and the pace of the refresh
// task with its waits observed instead of waited for.
#include "backend/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "auth/base64.h"
#include "dev-backend/backend.h"
#include "service/testing.h"

using namespace server;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A fixed seed gives a fixed key pair, so two calls with the same fill agree on the key.
auth::Minter minterOf(unsigned char fill) {
  auth::Seed seed{};
  seed.fill(fill);
  return *auth::Minter::FromSeed(seed);
}

// The order of the members matters: served is started on backend, so it is declared after it and
// destroyed before it. stored is read from the minter of s, not from the backend, so a fetch that
// wrongly replaced the keys would show.
struct Keys : ::testing::Test {
  TestService s;
  devbackend::Backend backend{minterOf(3)};
  std::unique_ptr<devbackend::Served> served = std::move(*devbackend::Served::Start(backend));
  const http::Client client{std::chrono::milliseconds(kKeysTimeout)};
  const std::string stored = s.minter().KeyText();  // what the settings hold before a fetch

  Keys() { setBase(served->APIBase()); }
  void setBase(std::string base) {
    EXPECT_TRUE(s.store().Update([&](config::Data& d) -> base::Status {
      d.APIBase = base;
      return {};
    }));
  }
  std::vector<std::string> keys() { return s.store().Get().PublicKeys; }
  // An empty stop token can never be stopped, so the fetch ends only with a reply, an error or the
  // client's timeout.
  base::Status fetch() { return fetchKeys({}, client, s.store()); }
};

// A port nothing listens on.
int closedPort() {
  // Port 0 lets the system choose a free port. The listener goes away on return, before anyone
  // uses the number.
  auto l = http::Listen(0);
  return l->Port();
}

}  // namespace

TEST_F(Keys, OnlyUsableKeysAreStoredVerbatimInTheReplysOrder) {
  const std::string k1 = minterOf(1).KeyText();
  // The same kind of key in another spelling: URL-safe, unpadded and with white space around it.
  // Finding it unchanged in the settings shows that the text is kept, not a re-encoding of the
  // parsed key.
  const std::string k2 = " " + auth::EncodeBase64(minterOf(2).Key(), auth::Base64::UrlRaw) + "\n";
  const std::string k3 = backend.Minter().KeyText();
  // Four of the seven items must vanish: decodeKeysReply skips the null, and ParsePublicKey turns
  // down the other three. "AAAA" is proper base64 but gives only 3 bytes, too few for a key of 32.
  backend.SetKeysBody(base::EncodeJSON(base::json::object{
                          {"other", 1},
                          {"data", base::json::object{{"keys", base::json::array{k1.c_str(), "junk", k2.c_str(), "",
                                                                                 nullptr, "AAAA", k3.c_str()}}}}}) +
                      " and what follows the first value is not read");
  ASSERT_TRUE(fetch());
  EXPECT_THAT(keys(), ElementsAre(k1, k2, k3));
  EXPECT_TRUE(s.store().Get().PublicKeys.present);
}

TEST_F(Keys, FailuresKeepTheStoredKeys) {
  struct Case {
    // 0 leaves the backend's usual status in place: those rows get as far as the body, which
    // fetchKeys reads only after a 200.
    int status;
    std::optional<std::string> body;
    std::string error;  // the whole text, or a part of it when it ends in "..."
  } cases[] = {
      {404, std::nullopt, "backend answered 404"},
      {503, std::nullopt, "backend answered 503"},
      {0, R"({"data":{"keys":[]}})", "the backend sent no usable key"},
      {0, R"({"data":{}})", "the backend sent no usable key"},
      {0, R"({"data":null})", "the backend sent no usable key"},
      {0, R"({})", "the backend sent no usable key"},
      {0, R"(null)", "the backend sent no usable key"},
      {0, R"({"data":{"keys":["junk","AAAA"]}})", "the backend sent no usable key"},
      {0, "<html>", "keys reply: ..."},
      {0, R"({"data":{"keys":"one"}})", "keys reply: ..."},
      {0, R"({"data":{"keys":[5]}})", "keys reply: ..."},
      {0, R"([])", "keys reply: ..."},
  };
  // All rows share one backend, so each sets both status and body and inherits nothing from the
  // row before.
  for (const auto& c : cases) {
    backend.SetKeysStatus(c.status);
    backend.SetKeysBody(c.body);
    auto r = fetch();
    ASSERT_FALSE(r) << c.error;
    if (c.error.ends_with("...")) {
      EXPECT_THAT(r.error().text, HasSubstr(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(r.error().text, c.error);
    }
    EXPECT_THAT(keys(), ElementsAre(stored)) << c.error;
  }
}

TEST_F(Keys, TheBaseIsTakenAsItIs) {
  setBase(served->APIBase() + "/");
  auto r = fetch();
  EXPECT_THAT(backend.Requests(), ElementsAre("GET /api//pc-helper/keys"));
  ASSERT_FALSE(r);
  // The base now ends in "/", and joining it to kKeysPath doubles the slash. The 301 is reported
  // as it came, so the client does not follow redirects.
  EXPECT_EQ(r.error().text, "backend answered 301") << "the doubled \"/\" reaches the backend's router";
}

TEST_F(Keys, StoredKeysServeFromTheFirstRequestWhileTheBackendIsDown) {
  setBase(fmt::format("http://127.0.0.1:{}/api", closedPort()));
  std::string token = s.Link("l_1", "u1");
  std::promise<void> failed;
  // Returning true ends the task after its first failed refresh. A second call would throw, since
  // a promise can be set only once.
  ServerTestAccess::keysPause(s.srv()) = [&](std::stop_token, std::chrono::nanoseconds) {
    failed.set_value();
    return true;
  };
  std::jthread task([&](std::stop_token st) { s.srv().RefreshKeys(st); });
  // May run before, during or after the failing fetch; the request after the wait certainly comes
  // after it.
  EXPECT_EQ(s.Do("GET", "/v1/roots", {s.Bearer(token)}).status, 200);
  failed.get_future().wait();
  EXPECT_EQ(s.Do("GET", "/v1/roots", {s.Bearer(token)}).status, 200);
  EXPECT_THAT(keys(), ElementsAre(stored));
}

TEST_F(Keys, HourlyAfterSuccessEveryThirtySecondsAfterFailure) {
  std::atomic<bool> internet = true;
  s.srv().internetUp = [&] { return internet.load(); };
  struct Pause {
    std::chrono::nanoseconds wait;
    std::int32_t state;
  };
  std::vector<Pause> pauses;
  // Called after each refresh has recorded its outcome, so the state seen here belongs to that
  // refresh. It also prepares the next one: success, then a 503, then an empty key list with the
  // internet down, then the end.
  ServerTestAccess::keysPause(s.srv()) = [&](std::stop_token, std::chrono::nanoseconds d) {
    pauses.push_back({d, s.srv().online.load()});
    switch (pauses.size()) {
      case 1: backend.SetKeysStatus(503); return false;
      case 2:
        backend.SetKeysStatus(0);
        backend.SetKeysBody(R"({"data":{"keys":[]}})");
        internet = false;
        return false;
      default: return true;
    }
  };
  ::testing::internal::CaptureStderr();
  // Runs on this thread with a token that never stops, so only the third pause, by returning true,
  // brings it back.
  s.srv().RefreshKeys({});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_EQ(pauses[0].wait, 1h);
  EXPECT_EQ(pauses[0].state, kStateOnline);
  EXPECT_EQ(pauses[1].wait, 30s);
  EXPECT_EQ(pauses[1].state, kStateServerDown);
  EXPECT_EQ(pauses[2].wait, 30s);
  EXPECT_EQ(pauses[2].state, kStateOffline);
  // The key stored by the first refresh has survived the two failures.
  EXPECT_THAT(keys(), ElementsAre(backend.Minter().KeyText()));
  EXPECT_THAT(log, ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} public keys: backend answered 503\n"
                                           "[0-9/]{10} [0-9:]{8} public keys: the backend sent no usable key\n"));
}

TEST_F(Keys, AStopEndsTheHourlyWaitAtOnce) {
  std::jthread task([&](std::stop_token st) { s.srv().RefreshKeys(st); });
  ASSERT_TRUE(backend.WaitRequests(1, 10s));
  // The backend counts the request before the helper has dealt with the reply. Waiting for the
  // online state, at most 1000 times 5 ms, makes sure the stop meets the hourly wait and not the
  // fetch.
  for (int i = 0; i < 1000 && s.srv().online.load() != kStateOnline; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.srv().online.load(), kStateOnline);
  // Joining on another thread lets the test give up after 10 s and report it, where a plain join
  // would just block.
  auto ended = std::async(std::launch::async, [&] {
    task.request_stop();
    task.join();
  });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(backend.Requests().size(), 1u);
}
