// The client's side of the fetch program: the framing, and fake programs (small shell scripts)
// that answer wrongly, end, hang or spew, each of which must be an error of that request only.
// The real program is exercised by client_test and the backend's tests.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/fetch.h"
#include "http/fetch_protocol.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using http::BodyLimit;
using http::Client;
using http::ClientRequest;
using http::OverLimit;
using ::testing::HasSubstr;
namespace fetch = http::fetch;

// Nothing listens here and nothing is ever sent: the fake programs never connect.
constexpr std::string_view kURL = "http://127.0.0.1:9/pc-helper/keys";

std::string frameHead(std::uint32_t mark, std::uint64_t length) {
  std::string out(fetch::kFrameHead, '\0');
  std::memcpy(out.data(), &mark, sizeof mark);
  std::memcpy(out.data() + sizeof mark, &length, sizeof length);
  return out;
}

std::string okReply(std::string body, bool truncated = false) {
  fetch::Outcome o;
  o.ok = true;
  o.response.status = 200;
  o.response.headers = {{"Content-Type", "text/plain"}, {"X-A", ""}};
  o.response.body = std::move(body);
  o.response.truncated = truncated;
  return fetch::EncodeReply(o);
}

// Fake fetch programs in a folder of their own; the client is pointed back at the built
// program when the fixture ends.
class FakeFetch : public ::testing::Test {
 protected:
  void TearDown() override { http::UseFetchProgram(built_); }

  // A program running script (with the socket at descriptor 3), used by every later request.
  std::string Use(const std::string& name, const std::string& script) {
    std::string path = dir_ / name;
    testsupport::WriteFile(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    http::UseFetchProgram(path);
    return path;
  }
  // A program that answers exactly these bytes.
  void Answer(const std::string& name, const std::string& bytes) {
    testsupport::WriteFile(dir_ / (name + ".bin"), bytes);
    Use(name, "exec /bin/cat '" + (dir_ / (name + ".bin")) + "' >&3");
  }

  testsupport::TempDir dir_;
  std::string built_ = http::FetchProgram();
};

TEST(FetchFrames, RoundTripAndEveryCutIsRefused) {
  ClientRequest req;
  req.method = "PUT";
  req.url = std::string(kURL);
  req.headers = {{"Authorization", "Bearer s3cret"}, {"Accept", ""}};
  req.body = std::string("a\0b", 3);
  req.limit = BodyLimit{77, OverLimit::Truncate};
  const std::string frame = fetch::EncodeRequest(req, {.timeout = 1234ms, .followRedirects = true});
  auto length = fetch::PayloadLength(frame, fetch::kRequestMark, frame.size());
  ASSERT_TRUE(length);
  ASSERT_EQ(*length + fetch::kFrameHead, frame.size());
  const std::string_view payload = std::string_view(frame).substr(fetch::kFrameHead);
  auto job = fetch::DecodeRequest(payload);
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->request.method, "PUT");
  EXPECT_EQ(job->request.url, kURL);
  ASSERT_EQ(job->request.headers.size(), 2u);
  EXPECT_EQ(job->request.headers[0].value, "Bearer s3cret");
  EXPECT_EQ(job->request.headers[1].value, "");
  EXPECT_EQ(job->request.body, req.body);
  ASSERT_TRUE(job->request.limit);
  EXPECT_EQ(job->request.limit->maxBytes, 77u);
  EXPECT_EQ(job->request.limit->over, OverLimit::Truncate);
  EXPECT_EQ(job->options.timeout, 1234ms);
  EXPECT_TRUE(job->options.followRedirects);
  EXPECT_FALSE(fetch::PayloadLength(frame, fetch::kReplyMark, frame.size()));
  EXPECT_FALSE(fetch::PayloadLength(frame, fetch::kRequestMark, *length - 1));

  const std::string reply = okReply("body");
  const std::string_view replyPayload = std::string_view(reply).substr(fetch::kFrameHead);
  auto out = fetch::DecodeReply(replyPayload, std::nullopt);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->response.body, "body");
  EXPECT_EQ(out->response.Header("x-a"), "");
  EXPECT_EQ(out->response.headers.size(), 2u);

  // Any payload cut short, or with a byte more, is refused rather than read past its end.
  for (size_t n = 0; n < payload.size(); ++n) EXPECT_FALSE(fetch::DecodeRequest(payload.substr(0, n))) << n;
  for (size_t n = 0; n < replyPayload.size(); ++n) {
    EXPECT_FALSE(fetch::DecodeReply(replyPayload.substr(0, n), std::nullopt)) << n;
  }
  EXPECT_FALSE(fetch::DecodeRequest(std::string(payload) + "x"));
  EXPECT_FALSE(fetch::DecodeReply(std::string(replyPayload) + "x", std::nullopt));
}

TEST(FetchFrames, AReplyIsHeldToTheRequestsCap) {
  const std::string body10 = std::string(okReply("0123456789")).substr(fetch::kFrameHead);
  const std::string cut = std::string(okReply("0123", true)).substr(fetch::kFrameHead);
  EXPECT_TRUE(fetch::DecodeReply(body10, BodyLimit{10, OverLimit::Fail}));
  EXPECT_FALSE(fetch::DecodeReply(body10, BodyLimit{9, OverLimit::Fail}));
  EXPECT_FALSE(fetch::DecodeReply(body10, BodyLimit{9, OverLimit::Truncate}));
  EXPECT_TRUE(fetch::DecodeReply(cut, BodyLimit{4, OverLimit::Truncate}));
  EXPECT_FALSE(fetch::DecodeReply(cut, BodyLimit{4, OverLimit::Fail}));  // truncated without leave
  EXPECT_FALSE(fetch::DecodeReply(cut, std::nullopt));
}

TEST_F(FakeFetch, ABrokenProgramFailsOnlyItsRequest) {
  struct Case {
    std::string name;
    std::string bytes;  // what the program answers before it ends
  };
  const std::string good = okReply("fine");
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"half a head", good.substr(0, 5)},
      {"ends mid-payload", good.substr(0, good.size() - 1)},
      {"bytes after the reply", good + "zz"},
      {"another mark", frameHead(fetch::kRequestMark, 0)},
      {"announces more than the cap allows", frameHead(fetch::kReplyMark, fetch::MaxReplyPayload(std::nullopt) + 1)},
      {"unknown kind", frameHead(fetch::kReplyMark, 1) + "\x07"},
      {"a body beyond the request's cap", okReply(std::string(65, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("fake", c.bytes);
    ClientRequest req;
    req.url = std::string(kURL);
    req.limit = BodyLimit{64, OverLimit::Fail};
    auto r = Client(10s).Do(req);
    ASSERT_FALSE(r) << r->body;
    EXPECT_THAT(r.error().text, HasSubstr("GET " + std::string(kURL) + ": the fetch program"));
  }
  // The same program answering properly is a reply like any other.
  Answer("fake", good);
  auto r = Client(10s).Get(std::string(kURL));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "fine");
}

TEST_F(FakeFetch, AProgramThatSpewsIsRefusedAtOnce) {
  // Endless zeros: not a frame, refused on its head without reading on.
  Use("zeros", "exec /bin/cat /dev/zero >&3");
  auto r = Client(10s).Get(std::string(kURL));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("broke the protocol"));
  // A right head that announces far more than the cap, then keeps writing.
  testsupport::WriteFile(dir_ / "head.bin", frameHead(fetch::kReplyMark, 1ull << 40));
  Use("announce", "/bin/cat '" + (dir_ / "head.bin") + "' >&3; exec /bin/cat /dev/zero >&3");
  r = Client(10s).Get(std::string(kURL));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("frame too long"));
}

TEST_F(FakeFetch, AHungProgramIsEndedByTheTimeOutOrAStop) {
  Use("hang", "exec /bin/sleep 600");
  auto r = Client(100ms).Get(std::string(kURL));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ETIMEDOUT);
  EXPECT_THAT(r.error().text, HasSubstr("timed out after 100 ms"));

  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  r = Client(600s).Get(std::string(kURL), source.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ECANCELED);
}

TEST_F(FakeFetch, TheRequestTravelsOnlyOverTheSocket) {
  ClientRequest req;
  req.method = "POST";
  req.url = std::string(kURL);
  req.headers = {{"Authorization", "Bearer s3cret"}};
  req.body = "{}";
  const std::string frame = fetch::EncodeRequest(req, Client(5s).Options());
  testsupport::WriteFile(dir_ / "reply.bin", okReply("seen"));
  const std::string d = dir_.path();
  Use("record", "printf '%s\\n' \"$0\" \"$@\" > '" + d + "/args'; /usr/bin/env | /bin/grep -v '^PWD=' > '" + d +
                    "/env'; " + "/usr/bin/head -c " + std::to_string(frame.size()) + " <&3 > '" + d + "/request'; " +
                    "exec /bin/cat '" + d + "/reply.bin' >&3");
  auto r = Client(5s).Do(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "seen");
  EXPECT_EQ(dir_.Read("args"), dir_ / "record\n");  // no arguments
  EXPECT_EQ(dir_.Read("env"), "");                  // no environment (but what the shell sets)
  EXPECT_EQ(dir_.Read("request"), frame);
}

TEST_F(FakeFetch, ManyThreadsAtOnceEachGetTheirReply) {
  Answer("fake", okReply("same"));
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto r = Client(10s).Get(std::string(kURL));
          if (r && r->body == "same") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, 40);
}

TEST_F(FakeFetch, AMissingProgramIsAnError) {
  http::UseFetchProgram(dir_ / "absent");
  auto r = Client(5s).Get(std::string(kURL));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("GET " + std::string(kURL)));
}

}  // namespace
