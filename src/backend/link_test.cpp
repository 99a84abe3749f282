// POST /v1/link on a served helper: the link code, the lock-out after wrong attempts, and what
// a link stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "service/testing.h"

using namespace server;
using namespace std::chrono_literals;

namespace {

// A code that is never the helper's: "I" is not in the code alphabet.
constexpr std::string_view kWrongCode = "IIII-IIII";
constexpr std::int64_t kStart = 1'700'000'000'123'456'789;  // ns since 1970

// A plain TCP connection to the service on loopback, for requests written by hand; -1 when it
// cannot be made.
int connectTo(std::int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Linking : ::testing::Test {
  explicit Linking(bool trustKey = true) : s(trustKey) {
    s.srv().now = [this] { return base::Time(std::chrono::nanoseconds(clock.load())); };
  }
  TestService s;
  std::atomic<std::int64_t> clock{kStart};

  base::Time now() const { return base::Time(std::chrono::nanoseconds(clock.load())); }
  void advance(std::chrono::nanoseconds d) { clock += d.count(); }
  std::string code() { return s.store().LinkCode(now()).first; }

  auth::Claims claims(std::string_view code, std::string sub = "u1", std::string ws = "w1") {
    auth::Claims c = auth::NewClaims(auth::kKindLink, sub, ws, now());
    c.Code = code;
    return c;
  }
  http::ClientResponse post(const auth::Claims& c) { return postBody(tokenBody(s.minter().Mint(c))); }
  http::ClientResponse postBody(std::string body) {
    return s.Do("POST", "/v1/link", {{"Content-Type", "application/json"}}, std::move(body));
  }
  static std::string tokenBody(std::string_view token) {
    return base::EncodeJSON(base::json::object{{"token", token}});
  }
  void wrong(int times, std::string sub = "u1") {
    for (int i = 0; i < times; ++i) {
      auto res = post(claims(kWrongCode, sub));
      ASSERT_EQ(res.status, 401) << res.body;
      EXPECT_EQ(res.body,
                "{\"customMessage\":\"The code is wrong or has expired. Use the code shown in the helper "
                "now\",\"statusCode\":401}\n");
    }
  }
  void expectLocked() {
    auto res = post(claims(code()));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body,
              "{\"customMessage\":\"Too many wrong codes. Wait a minute and try again\",\"statusCode\":429}\n");
  }
};

struct LinkingWithoutKeys : Linking {
  LinkingWithoutKeys() : Linking(false) {}
};

}  // namespace

TEST_F(Linking, FiveWrongCodesLockOutForAMinuteAndTheRightCodeStaysUnused) {
  wrong(5);
  const std::string right = code();
  expectLocked();
  EXPECT_EQ(postBody("not even JSON").status, 429) << "a locked-out request is refused whatever its body";
  advance(59s);
  expectLocked();
  EXPECT_EQ(code(), right) << "a locked-out request never reaches the code";
  advance(1s);  // exactly the end of the lock-out
  auto res = post(claims(right));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(s.store().LinkFor("u1", "w1"));
}

TEST_F(Linking, ASuccessResetsTheCountAndAnUnreadableBodyLeavesItAlone) {
  wrong(4);
  ASSERT_EQ(post(claims(code())).status, 200);
  wrong(4, "u2");
  ASSERT_EQ(post(claims(code(), "u2")).status, 200) << "the count started again after the success";

  wrong(4, "u3");
  for (std::string body : {"", "not JSON", "[]", "\"text\"", "{\"token\": 5}", "{\"token\": [\"a\"]}"}) {
    auto res = postBody(body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "{\"customMessage\":\"Send the link token\",\"statusCode\":400}\n") << body;
  }
  wrong(1, "u3");  // the fifth wrong attempt: unreadable bodies neither counted nor reset
  expectLocked();
}

TEST_F(LinkingWithoutKeys, EveryRefusedTokenCounts) {
  // Without a key every token is refused; with the key, tokens of the wrong kind, expired ones,
  // those of another signer and an empty token are refused too.
  EXPECT_EQ(post(claims(code())).status, 401);
  ASSERT_TRUE(s.store().Update([&](config::Data& d) -> base::Status {
    d.PublicKeys = {s.minter().KeyText()};
    return {};
  }));
  auth::Claims access = claims(code());
  access.Kind = auth::kKindAccess;
  EXPECT_EQ(post(access).status, 401);
  auth::Claims expired = claims(code());
  expired.Exp = expired.Iat + 1;
  advance(2s);
  EXPECT_EQ(post(expired).status, 401);
  auth::Seed other{};
  other.fill(9);
  EXPECT_EQ(postBody(tokenBody(auth::Minter::FromSeed(other)->Mint(claims(code())))).status, 401);
  EXPECT_EQ(postBody("{}").status, 401);
  expectLocked();
}

TEST_F(Linking, StoresTheClaimsAndAnswersWithTheHelperID) {
  auth::Claims c = claims(code(), "u1", "w1");
  c.Name = "Ada";
  c.Email = "ada@example.com";
  c.WsName = "Research";
  c.Lsec = "s3cret";
  auto res = post(c);
  ASSERT_EQ(res.status, 200) << res.body;
  const config::Data d = s.store().Get();
  EXPECT_EQ(res.body, "{\"helperId\":\"" + d.HelperID + "\",\"linked\":true}\n");
  ASSERT_EQ(d.Links.size(), 1u);
  const config::Link& l = d.Links[0];
  EXPECT_EQ(l.ID, "l_cwyvpeni7w9h") << "the moment in base-36 nanoseconds";
  EXPECT_EQ(l.OwnerID, "u1");
  EXPECT_EQ(l.Workspace, "w1");
  EXPECT_EQ(l.AccountName, "Ada");
  EXPECT_EQ(l.Email, "ada@example.com");
  EXPECT_EQ(l.WorkspaceName, "Research");
  EXPECT_EQ(l.Secret, "s3cret");
  EXPECT_EQ(l.LinkedAt, now());
  ASSERT_EQ(d.Pending.size(), 1u);
  EXPECT_EQ(d.Pending[0], (config::Notice{"linked", l.ID, "s3cret", ""}));
  EXPECT_TRUE(s.srv().notify.TryTake()) << "the notice task was woken";

  // With "lid" the backend's id is taken as it is; without "lsec" nothing is queued.
  auth::Claims withID = claims(code(), "u2", "w1");
  withID.Lid = "l_from_backend";
  ASSERT_EQ(post(withID).status, 200);
  auto stored = s.store().Link("l_from_backend");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Secret, "");
  EXPECT_EQ(s.store().Get().Pending.size(), 1u);
}

TEST_F(Linking, AnAccountWorkspaceLinkedAlreadyIsAConflictThatUsesUpTheCode) {
  ASSERT_EQ(post(claims(code(), "u1", "w1")).status, 200);
  const std::string second = code();
  auto res = post(claims(second, "u1", "w1"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body,
            "{\"customMessage\":\"This account's workspace is already linked to this helper\",\"statusCode\":409}\n");
  EXPECT_FALSE(s.store().UseLinkCode(second, now())) << "the code was used up";
  EXPECT_EQ(post(claims(code(), "u1", "w2")).status, 200) << "another workspace of the account";

  // A link without a workspace covers every workspace of its account.
  ASSERT_EQ(post(claims(code(), "u9", "")).status, 200);
  EXPECT_EQ(post(claims(code(), "u9", "w1")).status, 409);
  EXPECT_EQ(post(claims(code(), "u9", "")).status, 409);
  EXPECT_EQ(s.store().Get().Links.size(), 3u);
}

TEST_F(Linking, ASavingFailureKeepsNothingButUsesUpTheCode) {
  // A folder in the settings file's place makes every read-modify-save fail.
  const std::string path = s.store().Path(), aside = path + ".aside";
  std::filesystem::rename(path, aside);
  std::filesystem::create_directory(path);
  const std::string c = code();
  auth::Claims cl = claims(c);
  cl.Lsec = "s";
  auto res = post(cl);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"customMessage\":\"The link could not be saved\",\"statusCode\":500}\n");
  EXPECT_TRUE(s.store().Get().Links.empty());
  EXPECT_TRUE(s.store().Get().Pending.empty());
  EXPECT_FALSE(s.store().UseLinkCode(c, now()));
  EXPECT_FALSE(s.srv().notify.TryTake());
  std::filesystem::remove(path);
  std::filesystem::rename(aside, path);
  EXPECT_EQ(post(claims(code())).status, 200) << "a saving failure is no wrong attempt";
}

TEST_F(Linking, AHalfSentBodyHoldsUpNoOtherAttempt) {
  // A client that starts a link request and never finishes its body must not keep the link
  // lock: its body is read before the lock is taken.
  const int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  const std::string half = "POST /v1/link HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"token\":";
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
  std::this_thread::sleep_for(100ms);  // let the stalled request reach the handler

  auto res = post(claims(code()));
  EXPECT_EQ(res.status, 200) << res.body;
  ::close(fd);
}

TEST_F(Linking, AClientThatWaitsForTheGoAheadLinks) {
  // Browsers' and curl's larger bodies ask "Expect: 100-continue" and send nothing before the
  // go-ahead; the caller is not known yet, so its body is gathered before a worker takes it.
  const int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  auto sendAll = [fd](const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  };
  // Reads until a whole head has come (or the connection ends).
  auto readHead = [fd] {
    std::string got;
    char b[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
    return got;
  };
  const std::string body = tokenBody(s.minter().Mint(claims(code())));
  ASSERT_TRUE(
      sendAll(fmt::format("POST /v1/link HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                          s.port(), body.size())));
  EXPECT_THAT(readHead(), ::testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
  ASSERT_TRUE(sendAll(body));
  std::string reply = readHead();
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 ")) << reply;
  ::close(fd);
  EXPECT_EQ(s.store().Get().Links.size(), 1u);
}
