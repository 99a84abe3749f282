// The client against a small HTTP server on a loopback port, written here with plain sockets
// so that what arrives on the wire is seen byte for byte and replies can be withheld.
#include "http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http::BodyLimit;
using http::Client;
using http::ClientRequest;
using http::OverLimit;
using ::testing::HasSubstr;

struct Seen {
  std::string method;
  std::string target;
  std::vector<http::ClientHeader> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
    }
    return std::nullopt;
  }
};

std::string reply(int status, std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Serves one connection at a time on 127.0.0.1 and an ephemeral port. The reply function gives
// the raw bytes to send, or nothing to hold the connection unanswered until the server stops.
class TestServer {
 public:
  using Reply = std::function<std::optional<std::string>(const Seen&)>;

  explicit TestServer(Reply replyFn) : reply_(std::move(replyFn)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "test server: " << strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  std::string URL(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Waits until fd is readable; false when the server is stopping.
  bool await(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (await(listen_)) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      handle(fd);
      close(fd);
    }
  }

  void handle(int fd) {
    std::string in;
    char buf[65536];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!await(fd)) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    std::string_view head(in.data(), end);
    auto lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    s.method = first.substr(0, first.find(' '));
    s.target = first.substr(s.method.size() + 1, first.rfind(' ') - s.method.size() - 1);
    size_t contentLength = 0;
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      auto colon = line.find(':');
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      s.headers.push_back({std::string(line.substr(0, colon)), value});
      if (strcasecmp(s.headers.back().name.c_str(), "Content-Length") == 0) contentLength = std::stoul(value);
    }
    s.body = in.substr(end + 4);
    while (s.body.size() < contentLength) {
      if (!await(fd)) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      s.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    std::optional<std::string> out = reply_(s);
    if (!out) {
      await(stop_[0]);  // hold the connection unanswered until the server stops
      return;
    }
    std::string_view rest = *out;
    while (!rest.empty()) {
      ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client stopped reading
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  Reply reply_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

std::optional<std::string> neverAnswer(const Seen&) { return std::nullopt; }

// A loopback port bound by nobody who listens: connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "refusing port: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Client, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  TestServer srv([](const Seen&) {
    return reply(503, R"({"down":true})", "Content-Type: application/json\r\nX-Thing:  a b \r\nX-Thing: c\r\n");
  });
  ClientRequest req;
  req.url = srv.URL("/v1/status?x=1&y=%20");
  req.headers = {{"X-Admin-Key", "k1"}, {"Accept", ""}};
  auto r = Client(5s).Do(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"down":true})");
  EXPECT_EQ(r->Header("x-thing"), "a b");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r->Header("missing"), "");
  EXPECT_FALSE(r->truncated);

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/status?x=1&y=%20");
  EXPECT_EQ(seen[0].Header("X-Admin-Key"), "k1");
  EXPECT_EQ(seen[0].Header("Accept"), std::nullopt);  // an empty value removes curl's own field
  EXPECT_EQ(seen[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].Header("Content-Length"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");
}

TEST(Client, SendsBodiesWithTheCallersContentTypeOnly) {
  struct Case {
    std::string method;
    std::string contentType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "application/json", R"({"helperId":"h_1","linkId":"l_2","rootId":"","secret":"s"})"},
      {"POST", "", ""},                                  // empty POST: Content-Length 0, no type
      {"POST", "", std::string(3 << 20, 'z')},           // large: no 100-continue pause
      {"PUT", "text/plain", "put body"},
  };
  TestServer srv([](const Seen&) { return reply(204, ""); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.contentType + " " + std::to_string(c.body.size()));
    ClientRequest req;
    req.method = c.method;
    req.url = srv.URL("/pc-helper/linked");
    if (!c.contentType.empty()) req.headers.push_back({"Content-Type", c.contentType});
    req.body = c.body;
    auto r = Client(10s).Do(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 204);
    Seen s = srv.Requests().back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, "/pc-helper/linked");
    EXPECT_EQ(s.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(s.Header("Content-Type"), c.contentType.empty() ? std::nullopt : std::optional(c.contentType));
    EXPECT_EQ(s.Header("Expect"), std::nullopt);
    EXPECT_TRUE(s.body == c.body);
  }
  // The shorthand sends the same as a full request.
  auto r = Client(5s).Post(srv.URL("/p"), "application/json", "{}");
  ASSERT_TRUE(r) << r.error().text;
  Seen s = srv.Requests().back();
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.body, "{}");
}

TEST(Client, FollowsRedirectsOnlyWhenAsked) {
  TestServer srv([](const Seen& s) {
    if (s.target == "/a") return reply(302, "moved", "Location: /b\r\n");
    return reply(200, "b");
  });
  auto r = Client(5s).Get(srv.URL("/a"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/b");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(srv.Requests().size(), 1u);

  auto f = Client({.timeout = 5s, .followRedirects = true}).Get(srv.URL("/a"));
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "b");
  EXPECT_EQ(f->Header("Location"), "");  // headers of the final reply only
  EXPECT_EQ(srv.Requests().back().target, "/b");
}

TEST(Client, CapsTheBodyByFailingOrTruncating) {
  struct Case {
    size_t max;
    OverLimit over;
    bool ok;
    std::string body;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {10, OverLimit::Fail, true, "0123456789", false},
      {9, OverLimit::Fail, false, "", false},
      {10, OverLimit::Truncate, true, "0123456789", false},
      {4, OverLimit::Truncate, true, "0123", true},
      {0, OverLimit::Truncate, true, "", true},
  };
  TestServer srv([](const Seen&) { return reply(200, "0123456789"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + (c.over == OverLimit::Fail ? " fail" : " truncate"));
    ClientRequest req;
    req.url = srv.URL("/");
    req.limit = BodyLimit{c.max, c.over};
    auto r = Client(5s).Do(req);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->body : r.error().text);
    if (!c.ok) {
      EXPECT_THAT(r.error().text, HasSubstr("reply body exceeds 9 bytes"));
      continue;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST(Client, StopsReadingALongBodyAtTheCap) {
  TestServer srv([](const Seen&) { return reply(200, std::string(16 << 20, 'x')); });
  ClientRequest req;
  req.url = srv.URL("/downloads/version.json");
  req.limit = BodyLimit{65536, OverLimit::Truncate};
  auto r = Client(10s).Do(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 65536u);
  EXPECT_TRUE(r->truncated);
}

TEST(Client, TimesOutWhenNoReplyComes) {
  TestServer srv(neverAnswer);
  auto r = Client(150ms).Get(srv.URL("/pc-helper/keys"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ETIMEDOUT);
  EXPECT_THAT(r.error().text, HasSubstr("timed out after 150 ms"));
  EXPECT_THAT(r.error().text, HasSubstr("GET " + srv.URL("/pc-helper/keys")));
}

TEST(Client, StopRequestCancelsAtOnce) {
  // The stop comes once the request has arrived and curl has settled into waiting for the
  // reply, when no timer of its own is due before the time-out: only the wake-up can end it.
  std::promise<void> arrived;
  TestServer srv([&arrived](const Seen&) -> std::optional<std::string> {
    arrived.set_value();
    return std::nullopt;
  });
  const auto timeout = 60s;
  std::stop_source source;
  std::jthread stopper([&] {
    arrived.get_future().wait_for(10s);
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Client(timeout).Post(srv.URL("/pc-helper/linked"), "application/json", "{}", source.get_token());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ECANCELED);
  EXPECT_THAT(r.error().text, HasSubstr("cancelled"));
  EXPECT_LT(elapsed, timeout / 2);  // ended by the stop, not by the time-out
  EXPECT_EQ(srv.Requests().size(), 1u);  // the request was in flight when it was stopped

  // A stop that came first means no connection at all.
  auto again = Client(timeout).Get(srv.URL("/"), source.get_token());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ECANCELED);
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST(Client, ReportsARefusedConnection) {
  RefusingPort port;
  auto r = Client(5s).Get(port.URL());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ECONNREFUSED);
  EXPECT_THAT(r.error().text, HasSubstr("connection refused"));
}

TEST(Client, IgnoresProxyVariables) {
  TestServer srv([](const Seen&) { return reply(200, "direct"); });
  RefusingPort proxy;
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) setenv(n, proxy.URL().c_str(), 1);
  auto r = Client(5s).Get(srv.URL("/"));
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "direct");
}

TEST(Client, RefusesWhatItMustNotSend) {
  TestServer srv([](const Seen&) { return reply(200, "x"); });
  auto request = [](std::string url, std::vector<http::ClientHeader> headers = {}, std::string method = "GET") {
    ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(headers);
    return req;
  };
  struct Case {
    std::string name;
    ClientRequest req;
  };
  const std::string port = std::to_string(srv.Port());
  const std::vector<Case> cases = {
      {"file scheme", request("file:///etc/hostname")},
      {"ftp scheme", request("ftp://127.0.0.1:" + port + "/")},
      {"no scheme", request("127.0.0.1:" + port + "/")},
      {"line break in a value", request(srv.URL("/"), {{"X-A", "v\r\nX-Injected: 1"}})},
      {"bad header name", request(srv.URL("/"), {{"X A", "v"}})},
      {"bad method", request(srv.URL("/"), {}, "GET / HTTP/1.1\r\nX:")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client(5s).Do(c.req);
    EXPECT_FALSE(r) << r->body;
  }
  EXPECT_EQ(srv.Accepted(), 0);
}

}  // namespace
