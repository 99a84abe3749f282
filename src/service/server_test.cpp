#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/json.h"
#include "core/reply.h"
#include "service/testing.h"

using namespace server;
using ::testing::HasSubstr;

namespace {

std::string host(TestService& s, std::string name) { return fmt::format("{}:{}", name, s.port()); }

}  // namespace

TEST(Guard, HostsOriginsAndPreflights) {
  TestService s;
  ASSERT_TRUE(s.store().Update([](config::Data& d) -> base::Status {
    d.AllowedOrigins.push_back("https://app.example/");
    d.AllowedOrigins.push_back("HTTPS://Upper.example");
    return {};
  }));
  std::string own = fmt::format("http://127.0.0.1:{}", s.port());
  struct Case {
    std::string method, host, origin, pna;
    int status;
    std::string allowOrigin;  // expected Access-Control-Allow-Origin
  };
  Case cases[] = {
      {"GET", host(s, "127.0.0.1"), "", "", 200, ""},
      {"GET", "127.0.0.1", "", "", 421, ""},
      {"GET", host(s, "LOCALHOST"), "", "", 200, ""},
      {"GET", host(s, "[::1]"), "", "", 200, ""},
      {"GET", fmt::format("127.0.0.1:{}", s.port() + 1), "", "", 421, ""},
      {"GET", "evil.example", "", "", 421, ""},
      {"GET", host(s, "127.0.0.1"), own, "", 200, ""},
      {"GET", host(s, "127.0.0.1"), fmt::format("http://localhost:{}", s.port()), "", 200, ""},
      {"GET", host(s, "127.0.0.1"), "https://app.example", "", 200, "https://app.example"},
      {"GET", host(s, "127.0.0.1"), "https://upper.example", "", 200, "https://upper.example"},
      {"GET", host(s, "127.0.0.1"), "null", "", 403, ""},
      {"GET", host(s, "127.0.0.1"), "https://evil.example", "", 403, ""},
      {"OPTIONS", host(s, "127.0.0.1"), "", "", 204, ""},
      {"OPTIONS", host(s, "127.0.0.1"), "https://app.example", "true", 204, "https://app.example"},
      {"OPTIONS", host(s, "127.0.0.1"), "https://app.example", "TRUE", 204, "https://app.example"},
  };
  for (const auto& c : cases) {
    std::vector<http::ClientHeader> h{{"Host", c.host}};
    if (!c.origin.empty()) h.push_back({"Origin", c.origin});
    if (!c.pna.empty()) h.push_back({"Access-Control-Request-Private-Network", c.pna});
    auto res = s.Do(c.method, "/v1/status", h);
    std::string label = c.method + " " + c.host + " " + c.origin;
    EXPECT_EQ(res.status, c.status) << label;
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allowOrigin) << label;
    if (!c.allowOrigin.empty()) {
      EXPECT_EQ(res.Header("Vary"), "Origin") << label;
      EXPECT_EQ(res.Header("Access-Control-Expose-Headers"), "Content-Length, Content-Range, Content-Disposition");
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
      EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Authorization, Content-Type, Range, Last-Event-ID");
      EXPECT_EQ(res.Header("Access-Control-Max-Age"), "600");
      EXPECT_EQ(res.Header("Access-Control-Allow-Private-Network"), c.pna == "true" ? "true" : "") << label;
      EXPECT_EQ(res.body, "");
    }
    if (c.status == 421) {
      EXPECT_EQ(res.body, "{\"customMessage\":\"This helper answers only on its own address\",\"statusCode\":421}\n");
    }
    if (c.status == 403) {
      EXPECT_THAT(res.body, HasSubstr("This page may not use Vantry Connect"));
    }
  }
  // The router's 404 keeps the cross-origin headers of an allowed page.
  auto missing = s.Do("GET", "/nowhere", {{"Origin", "https://app.example"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Access-Control-Allow-Origin"), "https://app.example");
}

// Saves on another thread (the notice sender, a link, the settings page) replace the record the
// origin check reads; every request still sees one whole record.
TEST(Guard, OriginsHoldWhileTheSettingsAreSaved) {
  TestService s;
  ASSERT_TRUE(s.store().Update([](config::Data& d) -> base::Status {
    for (int i = 0; i < 8; ++i) d.AllowedOrigins.push_back(fmt::format("https://other{}.example", i));
    d.AllowedOrigins.push_back("https://app.example");
    return {};
  }));
  std::jthread saver([&](std::stop_token stop) {
    for (int i = 8; !stop.stop_requested(); ++i) {
      (void)s.store().Update([&](config::Data& d) -> base::Status {
        d.AllowedOrigins.erase(std::ranges::find_if(
            d.AllowedOrigins, [](const std::string& o) { return o.starts_with("https://other"); }));
        d.AllowedOrigins.push_back(fmt::format("https://other{}.example", i));
        return {};
      });
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto res = s.Do("GET", "/v1/status", {{"Origin", "https://app.example"}});
    ASSERT_EQ(res.status, 200) << i;
  }
}

TEST(Routes, StatusAndRouterReplies) {
  TestService s(false);
  auto st = s.Do("GET", "/v1/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(st.Header("Cache-Control"), "no-store");
  EXPECT_EQ(st.body, fmt::format("{{\"helperId\":\"{}\",\"keys\":false,\"linked\":false,\"version\":\"1.0.0\"}}\n",
                                 s.store().Get().HelperID));
  ASSERT_TRUE(s.store().Update([&](config::Data& d) -> base::Status {
    d.PublicKeys = {"not a key", s.minter().KeyText()};
    return {};
  }));
  s.Link("l_1", "u1");
  EXPECT_THAT(s.Do("GET", "/v1/status").body, HasSubstr("\"keys\":true,\"linked\":true"));

  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  Case cases[] = {
      {"POST", "/v1/status", 405, "GET, HEAD"},
      {"HEAD", "/v1/status", 200, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/v1//status", 301, ""},
      // The token check comes before the file router.
      {"DELETE", "/v1/list", 401, ""},
      {"GET", "/v1/recycle/other", 401, ""},
  };
  for (const auto& c : cases) {
    auto res = s.Do(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.Header("Allow"), c.allow) << c.target;
  }
  EXPECT_EQ(s.Do("GET", "/v1//status?x=1").Header("Location"), "/v1/status?x=1");
  std::string token = s.Token("u1");
  EXPECT_EQ(s.Do("DELETE", "/v1/list", {s.Bearer(token)}).status, 405);
  EXPECT_EQ(s.Do("GET", "/v1/recycle/other", {s.Bearer(token)}).status, 404);
}

TEST(Access, BearerTokens) {
  TestService s;
  std::string any = s.Link("l_any", "u-any");
  s.Link("l_ws", "u-ws", "w1");
  struct Case {
    std::string header;
    int status;
    std::string message;
  };
  const std::string signIn = "Sign in to Vantry to use this helper";
  const std::string notLinked = "This helper is not linked to your account in this workspace yet";
  Case cases[] = {
      {"", 401, signIn},
      {"bearer " + any, 401, signIn},
      {"Bearer   " + any, 200, ""},  // extra spaces are trimmed with the token
      {"Bearer " + s.Token("u-any", "w-other"), 200, ""},
      {"Bearer " + s.Token("u-ws", "w1"), 200, ""},
      {"Bearer " + s.Token("u-ws", "w2"), 409, notLinked},
      {"Bearer " + s.Token("u-ws", ""), 409, notLinked},
      {"Bearer " + s.Token("nobody"), 409, notLinked},
      {"Bearer " + s.Token("u-any", "", "link"), 401, signIn},
      {"Bearer x.y", 401, signIn},
  };
  for (const auto& c : cases) {
    std::vector<http::ClientHeader> h;
    if (!c.header.empty()) h.push_back({"Authorization", c.header});
    auto res = s.Do("GET", "/v1/roots", h);
    EXPECT_EQ(res.status, c.status) << c.header;
    EXPECT_EQ(res.Header("WWW-Authenticate"), "");
    if (!c.message.empty()) {
      EXPECT_EQ(res.body, fmt::format("{{\"customMessage\":\"{}\",\"statusCode\":{}}}\n", c.message, c.status));
    }
  }
}

TEST(Access, AdmissionNamesAnAccountOnlyForAValidCaller) {
  // The engine shares its slots per account by this name: a caller must not be able to take
  // another account's name, nor count as known without a valid secret or a link here.
  TestService s;
  std::string token = s.Link("l_a", "u-a");
  s.Link("l_b", "u-b", "w1");
  std::string tampered = token;
  tampered[tampered.find('.') + 2] ^= 1;  // the claims changed, the signature kept
  const std::string secret = s.store().Get().AdminSecret;
  struct Case {
    std::string name, value;
    bool known;
    std::string account;
  };
  Case cases[] = {
      {"", "", false, ""},
      {"Authorization", "Bearer " + token, true, "token:u-a"},
      {"Authorization", "Bearer " + s.Token("u-b", "w1"), true, "token:u-b"},
      {"Authorization", "Bearer " + tampered, false, ""},
      // A stranger: a valid token of an account not linked here (or not in this workspace).
      {"Authorization", "Bearer " + s.Token("u-c"), false, ""},
      {"Authorization", "Bearer " + s.Token("u-b", "w2"), false, ""},
      {"Authorization", "Bearer " + s.Token("u-a", "", "link"), false, ""},
      {"Cookie", "vch_admin=" + secret, true, "settings"},
      {"Cookie", "vch_admin=" + secret + "0", false, ""},
      {"X-Admin-Key", secret, true, "settings"},
      {"X-Admin-Key", secret.substr(1), false, ""},
  };
  http::Admit admit = s.srv().Admit();
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    if (!c.name.empty()) r.headers.Add(c.name, c.value);
    http::Admission a = admit(r);
    EXPECT_EQ(a.known, c.known) << c.name << ": " << c.value;
    EXPECT_EQ(a.account, c.account) << c.name << ": " << c.value;
  }
}

TEST(Access, EnterShowAndQuit) {
  TestService s;
  std::string secret = s.store().Get().AdminSecret;
  auto in = s.Do("GET", "/admin/enter?k=" + secret);  // scripts of the person's may enter so
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.Header("Location"), "/");
  EXPECT_EQ(in.Header("Set-Cookie"), "vch_admin=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
  for (std::string k : {secret.substr(1), std::string(), secret + "0"})
    EXPECT_EQ(s.Do("GET", "/admin/enter?k=" + k).status, 403) << k;

  EXPECT_EQ(s.Do("POST", "/admin/quit").status, 403);
  EXPECT_EQ(s.Do("POST", "/admin/show", {{"X-Admin-Key", secret}}).status, 501);
  auto noQuit = s.Do("POST", "/admin/quit", {{"X-Admin-Key", secret}});
  EXPECT_EQ(noQuit.status, 501);
  EXPECT_THAT(noQuit.body, HasSubstr("The helper could not do that"));
}

// A window's address carries a one-time entry key, never the lasting settings key: the key
// opens the settings once, within a minute of being made, and gives the usual cookie.
TEST(Access, AOneTimeEntryKeyOpensTheSettingsOnceWithinAMinute) {
  TestService s;
  base::Time t = base::Now();
  s.srv().now = [&] { return t; };
  const std::string secret = s.store().Get().AdminSecret;
  auto keyOf = [&](const std::string& url) {
    const std::string prefix = fmt::format("http://127.0.0.1:{}/admin/enter?k=", s.port());
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return url.substr(prefix.size());
  };
  const std::string first = keyOf(s.srv().AdminURL());
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(first.find(secret), std::string::npos);
  const std::string second = keyOf(s.srv().WindowURLs()());
  EXPECT_NE(first, second);

  auto in = s.Do("GET", "/admin/enter?k=" + first);
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.Header("Set-Cookie"), "vch_admin=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(s.Do("GET", "/admin/enter?k=" + first).status, 403);  // used twice

  t += kEntryKeyLife;  // late by nothing at all
  EXPECT_EQ(s.Do("GET", "/admin/enter?k=" + second).status, 403);
  EXPECT_EQ(s.Do("GET", "/admin/enter?k=" + second).status, 403);

  // Another start hands over a key it made, with the lasting key in a header between processes.
  const std::string handed(32, 'a');
  EXPECT_EQ(s.Do("POST", "/admin/entry", {{"X-Entry-Key", handed}}).status, 403);
  EXPECT_EQ(s.Do("POST", "/admin/entry", {{"X-Admin-Key", secret}, {"X-Entry-Key", "short"}}).status, 400);
  EXPECT_EQ(s.Do("POST", "/admin/entry", {{"X-Admin-Key", secret}, {"X-Entry-Key", handed}}).status, 204);
  t += kEntryKeyLife - std::chrono::nanoseconds(1);
  EXPECT_EQ(s.Do("GET", "/admin/enter?k=" + handed).status, 303);
  EXPECT_EQ(s.Do("GET", "/admin/enter?k=" + handed).status, 403);
}

TEST(Access, QuitAnswersThenStops) {
  std::promise<void> quitting;
  TestService s;
  s.srv().SetQuit([&] { quitting.set_value(); });
  auto res = s.Do("POST", "/admin/quit", {{"X-Admin-Key", s.store().Get().AdminSecret}});
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(quitting.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Replies, ErrorKindsMapToStatuses) {
  struct Case {
    base::Error err;
    int status;
    std::string message;
  };
  auto wrapped = base::Error::Sys(ENOENT, "open x").Wrap("a").Wrap("b");
  Case cases[] = {
      {errNoRoot, 404, "That shared folder is not on this device"},
      {base::Error{base::ErrKind::Outside, "path is outside the shared folder", 0}, 403,
       "That path is outside the shared folder"},
      {wrapped, 404, "The file or folder was not found"},
      {base::Error::Sys(EEXIST, "mkdir"), 409, "A file or folder with that name already exists"},
      {base::Error::Sys(EACCES, "open"), 403, "This PC does not allow that for this file or folder"},
      {base::Error::Sys(EMFILE, "open"), 503, "Too many files are open on this PC right now; try again in a moment"},
      {base::Error::Make("secret detail"), 500, "Vantry Connect could not do that"},
      {badRequest("Choose a file"), 400, "Choose a file"},
      {badRequest(""), 400, ""},
      // The message is the one channel to the person: wrapping keeps it, and a BadRequest made
      // without one (a reader's or a lower layer's refusal) never shows its text.
      {badRequest("x").Wrap("moving"), 400, "x"},
      {base::Error::Make("read body: connection reset", base::ErrKind::BadRequest).Wrap("upload"), 400,
       std::string(kMsgBadRequest)},
      {base::Error::Make("bad request", base::ErrKind::BadRequest), 400, std::string(kMsgBadRequest)},
  };
  for (const auto& c : cases) {
    http::RecordedResponse w;
    failErr(w, c.err);
    EXPECT_EQ(w.Status(), c.status) << c.err.text;
    auto body = base::ParseJSON(w.Body());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("customMessage").as_string(), c.message);
    EXPECT_EQ(body->at("statusCode").as_int64(), c.status);
  }
}

namespace {

struct StringBody : http::BodyReader {
  std::string data;
  size_t at = 0;
  size_t piece = SIZE_MAX;  // most bytes one read gives
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, piece, data.size() - at});
    std::copy_n(data.data() + at, n, buf);
    at += n;
    return n;
  }
};

base::Result<base::json::value> readBody(std::string text, size_t piece = SIZE_MAX) {
  StringBody body;
  body.data = std::move(text);
  body.piece = piece;
  http::Request r;
  r.body = &body;
  return readJSON(r);
}

}  // namespace

TEST(Replies, ReadJSONLimits) {
  std::string exact = "\"" + std::string(kMaxJSONBody - 2, 'a') + "\"";
  EXPECT_TRUE(readBody(exact));
  EXPECT_FALSE(readBody("\"" + std::string(kMaxJSONBody, 'a') + "\""));
  EXPECT_TRUE(readBody(R"({"unknown": 1} trailing)"));
  EXPECT_EQ(readBody("12")->as_int64(), 12);
  // A number's digits split between reads, or cut from the blanks after it, give the value the
  // whole text gives.
  for (std::string text :
       {std::string("38888888888.8888888.88=888888888888"), std::string("{\"a\":[1.0000000000000002e-300,0e400]}"),
        "8888888888.88888888" + std::string(120, ' ') + ".88"})
    for (size_t piece : {1, 2, 3, 7}) EXPECT_EQ(*readBody(text, piece), *readBody(text)) << text << " " << piece;
}

// Every body the caller got wrong is a bad request, so failErr answers 400 and never 500.
TEST(Replies, ReadJSONFailuresAreBadRequests) {
  struct FailingBody : http::BodyReader {
    base::Result<size_t> Read(char*, size_t) override {
      return base::Fail("read body: connection reset", base::ErrKind::BadRequest);
    }
  };
  for (std::string text :
       {std::string(), std::string("{\"a\":"), std::string("{]"), "\"" + std::string(kMaxJSONBody, 'a') + "\""}) {
    auto v = readBody(text);
    ASSERT_FALSE(v) << text.substr(0, 10);
    EXPECT_EQ(v.error().kind, base::ErrKind::BadRequest) << text.substr(0, 10);
  }
  FailingBody body;
  http::Request r;
  r.body = &body;
  auto v = readJSON(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, base::ErrKind::BadRequest);
  // What the reader said goes to the log, never to the caller.
  EXPECT_FALSE(v.error().message);
  EXPECT_NE(v.error().text.find("connection reset"), std::string::npos);
}
