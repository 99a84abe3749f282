// The engine on a real loopback socket, driven by a raw client so that tests control every
// byte and every pause; replies are parsed with Beast.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <latch>
#include <mutex>
#include <random>
#include <thread>

#include "http/date.h"
#include "http/router.h"
#include "http/stream.h"
#include "support/tempdir.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// A hang guard only: every wait in these tests ends long before it unless the engine is broken.
constexpr auto kGuard = 20s;

// A blocking loopback client whose reads give up after kGuard, usable as a Beast stream.
class Client {
 public:
  // Connects a new socket, or fd when one is given (made while descriptors were at hand).
  explicit Client(int port, int fd = -1) {
    fd_ = fd >= 0 ? fd : ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kGuard).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      s.remove_prefix(size_t(n));
    }
  }

  // Like Send, for a server that may stop reading and close: false once sending fails.
  bool TrySend(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }

  // True when the server closes the connection (as opposed to the guard running out).
  bool ClosedByServer() {
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  struct Reply {
    int status = 0;
    std::string body;
    bhttp::response<bhttp::string_body> msg;
    bool ok = false;
  };
  Reply Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    error_code ec;
    bhttp::read(*this, buf_, p, ec);
    Reply r;
    r.ok = !ec;
    r.msg = p.release();
    r.status = int(r.msg.result_int());
    r.body = r.msg.body();
    return r;
  }
  Reply Get(std::string_view target) {
    Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return Read();
  }

  template <class B>
  size_t read_some(const B& buffers, error_code& ec) {
    net::mutable_buffer b(*net::buffer_sequence_begin(buffers));
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n == 0) ec = net::error::eof;
    if (n < 0) ec.assign(errno, boost::system::system_category());
    return n > 0 ? size_t(n) : 0;
  }
  template <class B>
  size_t read_some(const B& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  bool connected_ = false;
  boost::beast::flat_buffer buf_;
};

// A server on an ephemeral loopback port, served by a thread of its own.
struct Running {
  explicit Running(Handler h, ServerOptions o = {}) : server(std::move(h), o) {
    auto l = Listen(0);
    EXPECT_TRUE(l) << l.error().text;
    port = l->Port();
    serving =
        std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server.Serve(std::move(l)); });
  }
  ~Running() { (void)server.Shutdown(0ms); }

  Server server;
  int port = 0;
  std::future<base::Status> serving;
};

// Answers with the path, then with what it read of the body ("" for the last request kind).
void echo(Request& r, Response& w) {
  std::string body;
  if (r.path != "/unread") {
    char b[7];
    for (;;) {
      auto n = r.body->Read(b, sizeof b);
      EXPECT_TRUE(n) << n.error().text;
      if (!n || *n == 0) break;
      body.append(b, *n);
    }
  }
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(r.path + (body.empty() ? "" : ":" + body));
}

// Reads the request's body to its end; false when a read fails.
bool readWholeBody(Request& r) {
  return detail::Discard([&](char* b, size_t n) { return r.body->Read(b, n); }, UINT64_MAX);
}

TEST(Engine, PipelinedRequestsAreAnsweredInOrder) {
  Running s(echo);
  Client c(s.port);
  c.Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"
      "GET /%C3%A9?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  for (std::string want : {"/a", "/b:xyz", "/unread", "/c:abc", "/\xc3\xa9"}) {
    auto r = c.Read();
    ASSERT_TRUE(r.ok) << want;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.msg[bhttp::field::content_length], std::to_string(want.size()));
  }
}

TEST(Engine, HalfAHeaderIsCutAtTheHeaderDeadline) {
  std::atomic<int> calls = 0;
  Running s([&](Request&, Response&) { calls++; }, {.headerTimeout = 200ms});
  Client c(s.port);
  c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ");
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(calls, 0);
}

TEST(Engine, IdleKeepAliveIsClosedAtTheIdleDeadline) {
  Running s(echo, {.idleTimeout = 200ms});
  Client c(s.port);
  EXPECT_EQ(c.Get("/a").body, "/a");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Engine, SlowBodyIsReadWholePastTheHeaderDeadline) {
  // The body has no deadline: it trickles in for longer than the header deadline.
  Running s(echo, {.headerTimeout = 100ms});
  const std::string body = "one byte at a time";
  for (bool chunked : {false, true}) {
    Client c(s.port);
    c.Send(chunked ? "POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   : "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (char ch : body) {
      std::this_thread::sleep_for(10ms);
      c.Send(chunked ? std::string("1\r\n") + ch + "\r\n" : std::string(1, ch));
    }
    if (chunked) c.Send("0\r\n\r\n");
    EXPECT_EQ(c.Read().body, "/slow:" + body) << "chunked " << chunked;
  }
}

TEST(Engine, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Running s(echo);
  Client c(s.port);
  c.Send("PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.Read(true);
  EXPECT_EQ(interim.status, 100);
  c.Send("data");
  EXPECT_EQ(c.Read().body, "/up:data");
}

TEST(Engine, ReplyFraming) {
  const std::string big(100000, 'x');
  Router router;
  router.Handle("GET", "/small", [](Request&, Response& w) { (void)w.Write("small"); });
  router.Handle("GET", "/big", [&](Request&, Response& w) {
    for (size_t i = 0; i < big.size(); i += 1000) ASSERT_TRUE(w.Write(std::string_view(big).substr(i, 1000)));
  });
  router.Handle("GET", "/sized", [&](Request&, Response& w) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    ASSERT_TRUE(w.Write(big));
  });
  router.Handle("GET", "/short", [&](Request&, Response& w) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("12345");
  });
  router.Handle("GET", "/none", [](Request&, Response& w) { w.WriteHeader(204); });
  Running s(router);

  Client c(s.port);
  auto small = c.Get("/small");
  EXPECT_EQ(small.msg[bhttp::field::content_length], "5");
  EXPECT_FALSE(small.msg.has_content_length() && small.msg.chunked());
  auto chunked = c.Get("/big");
  EXPECT_TRUE(chunked.msg.chunked());
  EXPECT_EQ(chunked.body, big);
  auto sized = c.Get("/sized");
  EXPECT_EQ(sized.msg[bhttp::field::content_length], std::to_string(big.size()));
  EXPECT_EQ(sized.body, big);
  auto none = c.Get("/none");
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.msg.has_content_length());
  c.Send("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.msg[bhttp::field::content_length], "5");
  // The Date is the current time in the form HTTP prescribes.
  auto date = ParseHTTPDate(head.msg[bhttp::field::date]);
  ASSERT_TRUE(date) << head.msg[bhttp::field::date];
  EXPECT_LT(std::chrono::abs(*date - base::Now()), 1min);
  EXPECT_EQ(c.Get("/small").body, "small") << "HEAD sent no body bytes";

  // A reply shorter than its Content-Length cannot be followed by another on the connection.
  c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ClosedByServer());

  // HTTP/1.0 without a length: the body ends when the connection does.
  Client old(s.port);
  old.Send("GET /big HTTP/1.0\r\n\r\n");
  auto r = old.Read();
  EXPECT_EQ(r.body, big);
  EXPECT_FALSE(r.msg.chunked());
}

TEST(Engine, BadRequestsAndHandlerFailures) {
  Router router;
  router.Handle("GET", "/throw", [](Request&, Response& w) {
    w.Header().Set("X-Partial", "1");
    (void)w.Write("half");
    throw std::runtime_error("boom");
  });
  router.Handle("GET", "/ok", [](Request&, Response& w) { (void)w.Write("ok"); });
  Running s(router);

  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500},
      {"GET /ok HTTP/1.1\r\n\r\n", 400},                          // no Host
      {"GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},    // two
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},             // bad escape
      {"G(T /ok HTTP/1.1\r\nHost: x\r\n\r\n", 400},               // bad method
      {"GET /ok HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", 400},
  };
  for (const Case& k : cases) {
    Client c(s.port);
    c.Send(k.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, k.status) << k.request;
    EXPECT_EQ(r.msg["X-Partial"], "") << "nothing of a failed reply leaks";
    EXPECT_TRUE(c.ClosedByServer()) << k.request;
  }
  Client c(s.port);
  EXPECT_EQ(c.Get("http://127.0.0.1/ok?x=1").body, "ok") << "absolute form";
}

TEST(Engine, EndlessChunkLinesAndTrailersFailTheBodyInsteadOfGrowingTheBuffer) {
  // A chunk header or trailer section that never ends must not be buffered without bound.
  std::atomic<int> failedReads = 0;
  Running s([&](Request& r, Response& w) {
    if (!readWholeBody(r)) failedReads++;
    (void)w.Write("done");
  });
  const std::string endless(2 * kMaxHeaderBytes, 'a');
  for (std::string start : {"1;ext=", "1\r\nx\r\n0\r\nX-Trailer: "}) {
    Client c(s.port);
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
    (void)c.TrySend(endless);
    EXPECT_TRUE(c.ClosedByServer()) << start;
  }
  EXPECT_EQ(failedReads, 2);
}

TEST(Engine, ContentLengthBeyondA64BitSignedCountIsRefused) {
  std::atomic<int> calls = 0;
  Running s([&](Request&, Response&) { calls++; });
  Client c(s.port);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n");
  EXPECT_EQ(c.Read().status, 400);
  EXPECT_EQ(calls, 0);
}

TEST(Engine, HeaderOfNearlyOneMebibyteIsAccepted) {
  Running s([](Request& r, Response& w) {
    size_t total = 0;
    for (auto v : r.headers.Values("Cookie")) total += v.size();
    (void)w.Write(std::to_string(total));
  });
  auto cookies = [](size_t bytes) {
    std::string h;
    for (size_t i = 0; h.size() < bytes; i++) {
      h += "Cookie: c" + std::to_string(i) + "=" + std::string(4000, 'v') + "\r\n";
    }
    return h;
  };
  Client c(s.port);
  std::string big = cookies(900 * 1000);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n" + big + "\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(std::stoul(r.body), 890'000u);

  Client over(s.port);
  over.Send("GET / HTTP/1.1\r\nHost: x\r\n" + cookies(kMaxHeaderBytes + 1) + "\r\n");
  EXPECT_EQ(over.Read().status, 431);
}

TEST(Engine, FieldsBeastCannotStoreAnswer431AndNeverEndTheProcess) {
  // Beast stores at most 64 KiB per field and throws beyond it; no such throw may leave a
  // worker or the event loop, and the server goes on serving.
  std::atomic<int> failedReads = 0;
  Router router;
  router.Handle("GET", "/ok", [](Request&, Response& w) { (void)w.Write("ok"); });
  router.Handle("POST", "/ignore", [](Request&, Response& w) { (void)w.Write("ignored"); });
  router.Handle("POST", "/read", [&](Request& r, Response& w) {
    if (!readWholeBody(r)) failedReads++;
    (void)w.Write("read");
  });
  router.Handle("GET", "/far", [](Request&, Response& w) {
    w.Header().Set("Location", "/" + std::string(70000, 'a'));
    w.WriteHeader(302);
    (void)w.Write("moved");
  });
  Running s(router);

  const std::string big(65534, 'A');
  for (std::string header :
       {"X-A: " + big, std::string(70000, 'N') + ": 1", "Authorization: Bearer " + std::string(900000, 't'),
        "Range: bytes=" + std::string(70000, '1') + "-"}) {
    Client c(s.port);
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n" + header + "\r\n\r\n");
    EXPECT_EQ(c.Read().status, 431) << header.substr(0, 20);
    EXPECT_TRUE(c.ClosedByServer());
  }
  const std::string trailer = "1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n";
  for (std::string path : {"/ignore", "/read"}) {
    Client c(s.port);
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + trailer);
    auto r = c.Read();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(c.ClosedByServer()) << path << ": the body could not be finished, so the connection ends";
  }
  EXPECT_EQ(failedReads, 1);

  Client far(s.port);
  auto r = far.Get("/far");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.msg[bhttp::field::location], "");
  Client c(s.port);
  EXPECT_EQ(c.Get("/ok").body, "ok") << "still serving";
}

TEST(Engine, StalledBodiesAndRepliesAreCutAtTheIdleDeadline) {
  std::atomic<int> readFailures = 0, writeFailures = 0;
  Router router;
  router.Handle("POST", "/ignore", [](Request&, Response& w) { (void)w.Write("ignored"); });
  router.Handle("POST", "/read", [&](Request& r, Response& w) {
    if (!readWholeBody(r)) readFailures++;
    (void)w.Write("read");
  });
  router.Handle("GET", "/download", [&](Request&, Response& w) {
    const std::string piece(1 << 20, 'd');
    for (int i = 0; i < 256; i++) {
      if (!w.Write(piece)) {
        writeFailures++;
        return;
      }
    }
  });
  Running s(router, {.idleTimeout = 300ms, .drainTimeout = 200ms});

  for (std::string path : {"/ignore", "/read"}) {
    Client c(s.port);
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly a part");
    EXPECT_TRUE(c.ClosedByServer()) << path;
  }
  EXPECT_EQ(readFailures, 1);

  Client reader(s.port);
  reader.Send("GET /download HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (writeFailures == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(writeFailures, 1);
}

// Makes the clients' sockets first, then lowers the process's descriptor limit so that only
// spare more can be opened: the server runs short, its clients do not. Restores the limit.
struct FewDescriptors {
  FewDescriptors(int clients, int spare) : sockets(size_t(clients)) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int open = 0;
    for (int fd = 0; fd < 4096; fd++) open += ::fcntl(fd, F_GETFD) != -1;
    for (int& fd : sockets) fd = ::socket(AF_INET, SOCK_STREAM, 0);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(open + clients + spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  ~FewDescriptors() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0); }

  rlimit old{};
  std::vector<int> sockets;
};

TEST(Engine, StalledBodiesCannotExhaustDescriptors) {
  // Hundreds of requests whose bodies never come, against a process with few descriptors to
  // spare: once their drain deadline passes, the server accepts and answers again.
  Router router;
  router.Handle("POST", "/v1/status", [](Request&, Response& w) { (void)w.Write("ignored"); });
  router.Handle("GET", "/v1/status", [](Request&, Response& w) { (void)w.Write("up"); });
  Running s(router, {.idleTimeout = 400ms, .drainTimeout = 200ms});

  constexpr int kStalled = 300;
  FewDescriptors few(kStalled + 1, 100);
  const std::vector<int>& sockets = few.sockets;
  {
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < kStalled; i++) {
      stalled.push_back(std::make_unique<Client>(s.port, sockets[i]));
      stalled.back()->Send("POST /v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    }
    Client status(s.port, sockets[kStalled]);
    ASSERT_TRUE(status.Connected());
    auto r = status.Get("/v1/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "up");
    for (auto& c : stalled) EXPECT_TRUE(c->ClosedByServer());
  }
}

// Threads of this process, from /proc.
int threadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

// Waits (up to kGuard) until pred holds; pred's value.
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return pred();
}

// Seconds a request takes from a fresh connection to its whole reply.
double statusSeconds(int port) {
  auto start = std::chrono::steady_clock::now();
  Client c(port);
  auto r = c.Get("/v1/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "up");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Engine, WaitingConnectionsHoldNoThread) {
  // Hundreds of half-sent heads and idle keep-alive connections against a pool of two
  // workers: none of them holds a thread, and a request from a fresh connection is answered
  // at once (far within the header deadline the half heads could hold it for).
  Running s([](Request&, Response& w) { (void)w.Write("up"); }, {.headerTimeout = 30s, .workers = 2});
  const int before = threadCount();
  std::vector<std::unique_ptr<Client>> half, idle;
  for (int i = 0; i < 300; i++) {
    half.push_back(std::make_unique<Client>(s.port));
    half.back()->Send("GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Filler: ");
  }
  for (int i = 0; i < 100; i++) {
    idle.push_back(std::make_unique<Client>(s.port));
    EXPECT_EQ(idle.back()->Get("/v1/status").status, 200);
  }
  EXPECT_LT(statusSeconds(s.port), 2.0);
  EXPECT_LE(threadCount(), before + 1 + 2) << "the event loop and two workers";
  // The half heads are still waiting, and each is served once it is whole.
  for (auto& c : half) c->Send("y\r\n\r\n");
  for (auto& c : half) EXPECT_EQ(c->Read().body, "up");
}

TEST(Engine, AHandlerThatBlocksItsThreadLeavesItsLoopMatesServed) {
  // Two loops and a spare thread. A handler holds its thread (as a fsync or a walk would, not
  // a wait for its client): the connections that share its loop, idle keep-alive ones made
  // before and fresh ones, are answered meanwhile all the same.
  std::latch entered(1), release(1);
  Router router;
  router.Handle("GET", "/v1/status", [](Request&, Response& w) { (void)w.Write("up"); });
  router.Handle("GET", "/block", [&](Request&, Response& w) {
    entered.count_down();
    release.wait();
    (void)w.Write("done");
  });
  Running s(router, {.threads = 3});
  // Connections are handed round the loops, so of any two made in a row one shares the
  // blocked request's loop.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; i++) {
    idle.push_back(std::make_unique<Client>(s.port));
    EXPECT_EQ(idle.back()->Get("/v1/status").body, "up");
  }
  Client blocked(s.port);
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  for (auto& c : idle) EXPECT_EQ(c->Get("/v1/status").body, "up");
  for (int i = 0; i < 4; i++) EXPECT_LT(statusSeconds(s.port), 2.0);
  release.count_down();
  EXPECT_EQ(blocked.Read().body, "done");
  for (auto& c : idle) EXPECT_EQ(c->Get("/v1/status").body, "up") << "the loops are driven again after it";
}

// Admission for tests: the account named in X-Account; without one, an unknown caller.
Admission accountFromHeader(const Request& r) {
  std::string who(r.headers.Get("X-Account"));
  return Admission{.known = !who.empty(), .account = who};
}

TEST(Engine, NoCallerTakesEveryWorker) {
  // Three workers, at most two per account. Account "a" stalls uploads; an unknown caller
  // sends bodies that never come. Neither keeps account "b" or a fresh unknown caller from
  // being served at once.
  std::atomic<int> stalled = 0;
  Router router;
  router.Handle("GET", "/v1/status", [](Request&, Response& w) { (void)w.Write("up"); });
  router.Handle("PUT", "/upload", [&](Request& r, Response& w) {
    stalled++;
    (void)readWholeBody(r);
    (void)w.Write("read");
  });
  ServerOptions o;
  o.workers = 3;
  o.workersPerAccount = 2;
  o.admit = accountFromHeader;
  Running s(router, o);
  const std::string upload = "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; i++) {
    clients.push_back(std::make_unique<Client>(s.port));
    clients.back()->Send(upload + "X-Account: a\r\n\r\nonly a part");
  }
  for (int i = 0; i < 20; i++) {
    clients.push_back(std::make_unique<Client>(s.port));
    clients.back()->Send(upload + "\r\nonly a part");
  }
  ASSERT_TRUE(eventually([&] { return stalled == 2; }));
  std::this_thread::sleep_for(100ms);  // time enough for more to start, were they allowed
  EXPECT_EQ(stalled, 2) << "account a holds two workers, its other uploads wait without one";

  Client b(s.port);
  b.Send("GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Account: b\r\n\r\n");
  EXPECT_EQ(b.Read().body, "up");
  EXPECT_LT(statusSeconds(s.port), 2.0);
  EXPECT_EQ(stalled, 2) << "the unknown callers' bodies never reached a worker";
}

TEST(Engine, StalledUploadsInEveryWorkerSlotLeaveTheLoopRunning) {
  // Two slots, each held by a different account's stalled upload: the one thread left still
  // reads heads and keeps deadlines. A half head is cut at its header deadline meanwhile, and
  // a status request waits for a slot without a thread and is answered once an upload is cut.
  std::atomic<int> stalled = 0, cut = 0;
  Router router;
  router.Handle("GET", "/v1/status", [](Request&, Response& w) { (void)w.Write("up"); });
  router.Handle("PUT", "/upload", [&](Request& r, Response& w) {
    stalled++;
    if (readWholeBody(r)) (void)w.Write("read");
    cut++;
  });
  ServerOptions o;
  o.headerTimeout = 200ms;
  o.idleTimeout = 2s;
  o.workers = 2;
  o.workersPerAccount = 1;
  o.admit = accountFromHeader;
  Running s(router, o);
  std::vector<std::unique_ptr<Client>> uploads;
  for (std::string who : {"a", "b"}) {
    uploads.push_back(std::make_unique<Client>(s.port));
    uploads.back()->Send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\nX-Account: " + who + "\r\n\r\npart");
  }
  ASSERT_TRUE(eventually([&] { return stalled == 2; }));

  Client half(s.port);
  half.Send("GET /v1/status HTTP/1.1\r\nHo");
  Client status(s.port);
  status.Send("GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(half.ClosedByServer());
  EXPECT_EQ(cut, 0) << "the half head was cut while both slots were held";
  EXPECT_EQ(status.Read().body, "up");
  for (auto& u : uploads) EXPECT_TRUE(u->ClosedByServer());
}

TEST(Engine, AnUnknownCallersRequestNeverWaitsInAWorker) {
  // A small body is gathered before a worker takes the request; anything the worker would
  // have to wait for ends the connection instead of holding the worker.
  Router router;
  router.Handle("GET", "/v1/status", [](Request&, Response& w) { (void)w.Write("up"); });
  const auto read = [](Request& r, Response& w) {
    std::string body;
    char b[512];
    for (;;) {
      auto n = r.body->Read(b, sizeof b);
      if (!n) return PlainText(w, 400, "unread");
      if (*n == 0) break;
      body.append(b, *n);
    }
    (void)w.Write("read " + std::to_string(body.size()));
  };
  router.Handle("POST", "/read", read);
  router.Handle("POST", "/checked", read);
  ServerOptions o;
  o.workers = 1;
  // "/read" takes anyone's request; "/checked" would check its caller first.
  o.admit = [](const Request& r) { return Admission{.known = false, .open = r.path == "/read"}; };
  Running s(router, o);

  {  // A body that trickles in within the header deadline is read whole.
    Client c(s.port);
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
    std::this_thread::sleep_for(50ms);
    c.Send("56789");
    EXPECT_EQ(c.Read().body, "read 10");
  }
  {  // A client that waits for the go-ahead reaches the handler at once; the go-ahead comes
     // when the handler reads, and the small body sent after it is read whole.
    Client c(s.port);
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Read().status, 100);
    c.Send("abc");
    EXPECT_EQ(c.Read().body, "read 3");
  }
  {  // Larger than the loop gathers: the worker reads only what has come, never waits.
    Client c(s.port);
    const size_t big = kMaxUnknownBody + 1;
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big) + "\r\n\r\nab");
    auto r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "unread");
  }
  EXPECT_LT(statusSeconds(s.port), 2.0);
}

TEST(Engine, AtTheDescriptorLimitTheLongestWaitingGoFirst) {
  Running s([](Request&, Response& w) { (void)w.Write("up"); }, {.headerTimeout = 30s});
  constexpr int kClients = 200;
  // Room for about half of the server's ends.
  FewDescriptors few(kClients + 1, int(kSpareDescriptors) + kClients / 2);
  const std::vector<int>& sockets = few.sockets;
  {
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < kClients; i++) {
      waiting.push_back(std::make_unique<Client>(s.port, sockets[i]));
      waiting.back()->Send("GET / HTTP/1.1\r\nHo");
      std::this_thread::sleep_for(1ms);  // an order of arrival the server can see
    }
    Client status(s.port, sockets[kClients]);
    auto r = status.Get("/v1/status");
    EXPECT_EQ(r.status, 200);
    // The oldest were closed to make room; the newest still wait for their heads.
    EXPECT_TRUE(waiting.front()->ClosedByServer());
    waiting.back()->Send("st: x\r\n\r\n");
    EXPECT_EQ(waiting.back()->Read().body, "up");
  }
}

TEST(Engine, TransferCodingsOtherThanChunkedAreRefused) {
  // The body's bytes must never be read as the next request.
  std::atomic<int> calls = 0;
  Running s([&](Request&, Response& w) {
    calls++;
    (void)w.Write("ok");
  });
  for (std::string coding : {"xchunked", "identity", "gzip", "gzip, chunked", "chunked, chunked"}) {
    Client c(s.port);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
           "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.Read().status, 501) << coding;
    EXPECT_TRUE(c.ClosedByServer()) << coding;
  }
  Client old(s.port);
  old.Send("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(old.Read().status, 400);
  EXPECT_EQ(calls, 0);
}

TEST(Engine, PathsThatCleanToTheTopRedirectThere) {
  Router router;
  router.Handle("GET", "/", [](Request&, Response& w) { (void)w.Write("top"); });
  Running s(router);
  Client c(s.port);
  for (std::string path : {"/./", "/..", "/a/..", "/a/../", "//"}) {
    auto r = c.Get(path);
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.msg[bhttp::field::location], "/") << path;
  }
  EXPECT_EQ(c.Get("/").body, "top");
}

TEST(Engine, AnAbsoluteTargetNamesTheHost) {
  Running s([](Request& r, Response& w) { (void)w.Write(r.host + " " + r.path); });
  Client c(s.port);
  c.Send("GET http://evil.example/v1/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_EQ(c.Read().body, "evil.example /v1/status");
  c.Send("GET https://127.0.0.1:1/v1/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_EQ(c.Read().status, 400);
}

TEST(Engine, SendFileRegionArrivesByteExact) {
  std::string data(3 << 20, '\0');
  std::mt19937 rng(7);
  for (char& ch : data) ch = char(rng());
  const int fd = testsupport::UnnamedFile(data);
  ASSERT_GE(fd, 0);
  const off_t offset = 12345;
  const uint64_t count = (5 << 19) + 3;

  Running s([&](Request& r, Response& w) {
    if (r.path == "/sized") w.Header().Set("Content-Length", std::to_string(count));
    auto st = w.SendFile(fd, offset, count);
    EXPECT_TRUE(st) << st.error().text;
  });
  Client c(s.port);
  const std::string want = data.substr(size_t(offset), count);
  auto sized = c.Get("/sized");
  EXPECT_EQ(sized.msg[bhttp::field::content_length], std::to_string(count));
  EXPECT_TRUE(sized.body == want);
  auto chunked = c.Get("/chunked");
  EXPECT_TRUE(chunked.msg.chunked());
  EXPECT_TRUE(chunked.body == want);
  c.Send("HEAD /sized HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(true);
  EXPECT_EQ(head.msg[bhttp::field::content_length], std::to_string(count));
  EXPECT_EQ(c.Get("/sized").body.size(), count) << "HEAD sent no body bytes";
  close(fd);
}

// Bytes, a file region, a wait for another thread, and the end, as a producer makes them.
class Pieces final : public BodySource {
 public:
  Pieces(int fd, std::atomic<bool>& parked, std::function<void()>& wake) : fd_(fd), parked_(parked), wake_(wake) {}
  base::Result<BodyPiece> Next() override {
    switch (step_++) {
      case 0: return BodyPiece{.kind = BodyPiece::Kind::Bytes, .bytes = "head-"};
      case 1: return BodyPiece{.kind = BodyPiece::Kind::File, .fd = fd_, .offset = 2, .length = 3};
      case 2: return BodyPiece{.kind = BodyPiece::Kind::Later};
      case 3: return BodyPiece{.kind = BodyPiece::Kind::Bytes, .bytes = "-tail"};
      default: return BodyPiece{};
    }
  }
  void Ready(std::function<void()> wake) override {
    wake_ = std::move(wake);
    parked_ = true;
  }

 private:
  int fd_;
  int step_ = 0;
  std::atomic<bool>& parked_;
  std::function<void()>& wake_;
};

TEST(Engine, ABodySourceIsSentPieceByPieceAndItsWaitHoldsNoThread) {
  const int fd = testsupport::UnnamedFile("0123456");
  ASSERT_GE(fd, 0);
  std::atomic<bool> parked = false;
  std::function<void()> wake;
  Router router;
  router.Handle("GET", "/v1/status", [](Request&, Response& w) { (void)w.Write("up"); });
  router.Handle("GET", "/stream", [&](Request&, Response& w) {
    Pieces source(fd, parked, wake);
    auto st = w.Send(source);
    EXPECT_TRUE(st) << st.error().text;
  });
  // One thread runs tasks: the parked stream must give it back.
  Running s(router, {.threads = 2});
  Client c(s.port);
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  EXPECT_LT(statusSeconds(s.port), 2.0);
  wake();
  auto r = c.Read();
  EXPECT_TRUE(r.msg.chunked());
  EXPECT_EQ(r.body, "head-234-tail");
  close(fd);
}

// What a body handed over did, as the test sees it from its own thread.
struct Handing {
  std::mutex mu;
  std::function<void()> wake;  // the engine's, while the body waits for it
  int nexts = 0;
  bool gone = false;  // the source was destroyed

  bool Parked() {
    std::lock_guard lock(mu);
    return bool(wake);
  }
  void Wake() {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      w = std::exchange(wake, {});
    }
    w();
  }
  int Nexts() {
    std::lock_guard lock(mu);
    return nexts;
  }
  bool Gone() {
    std::lock_guard lock(mu);
    return gone;
  }
};

// "one", a wait for its wake, "two", a wait that ends by its own time (Ready never wakes it),
// then the end.
class Handed final : public BodySource {
 public:
  explicit Handed(Handing& seen) : seen_(seen) {}
  ~Handed() override {
    std::lock_guard lock(seen_.mu);
    seen_.gone = true;
    seen_.wake = {};
  }
  base::Result<BodyPiece> Next() override {
    std::lock_guard lock(seen_.mu);
    seen_.wake = {};
    switch (++seen_.nexts) {
      case 1: return BodyPiece{.kind = BodyPiece::Kind::Bytes, .bytes = "one"};
      case 2: return BodyPiece{.kind = BodyPiece::Kind::Later};
      case 3: return BodyPiece{.kind = BodyPiece::Kind::Bytes, .bytes = "two"};
      case 4: return BodyPiece{.kind = BodyPiece::Kind::Later, .until = std::chrono::steady_clock::now() + 50ms};
      default: return BodyPiece{};
    }
  }
  void Ready(std::function<void()> wake) override {
    std::lock_guard lock(seen_.mu);
    seen_.wake = std::move(wake);
  }

 private:
  Handing& seen_;
};

struct HandingServer {
  explicit HandingServer(Handing& seen) {
    router.Handle("GET", "/v1/status", [](Request&, Response& w) { (void)w.Write("up"); });
    router.Handle("GET", "/later", [&](Request&, Response& w) {
      w.SendLater(std::make_unique<Handed>(seen));
      returned = true;
    });
    // The same body sent by its handler, whose task waits.
    router.Handle("GET", "/now", [&](Request&, Response& w) {
      Handed source(seen);
      EXPECT_TRUE(w.Send(source));
    });
  }
  Router router;
  std::atomic<bool> returned = false;
};

TEST(Engine, ABodyHandedOverWaitsWithoutItsHandlerOrAThread) {
  for (std::string target : {"/later", "/now"}) {
    SCOPED_TRACE(target);
    Handing seen;
    HandingServer h(seen);
    // One thread runs tasks: the waiting body must give it back.
    Running s(h.router, {.threads = 2});
    Client c(s.port);
    c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return seen.Parked(); }));
    EXPECT_EQ(h.returned, target == "/later") << "the handler has returned while its body waits";
    EXPECT_EQ(Client(s.port).Get("/v1/status").body, "up");
    seen.Wake();
    auto r = c.Read();
    EXPECT_TRUE(r.msg.chunked());
    EXPECT_EQ(r.body, "onetwo") << "the second wait ended by its time";
    EXPECT_EQ(seen.Nexts(), 5);
    EXPECT_TRUE(seen.Gone());
    EXPECT_EQ(c.Get("/v1/status").body, "up") << "the connection carries the next request";
  }
  // Off the engine the pieces go at once, before SendLater returns.
  Handing seen;
  RecordedResponse w;
  std::thread waker([&] {
    if (eventually([&] { return seen.Parked(); })) seen.Wake();
  });
  w.SendLater(std::make_unique<Handed>(seen));
  waker.join();
  EXPECT_EQ(w.Body(), "onetwo");
  EXPECT_TRUE(seen.Gone());
}

// A body that waits ends without another Next when its client leaves, sends a further request
// (answered once the body has ended) or asked with HEAD, and when a shutdown cuts it.
TEST(Engine, ABodyHandedOverEndsWithItsClientOrTheEngine) {
  for (std::string end : {"close", "pipelined", "head", "shutdown"}) {
    SCOPED_TRACE(end);
    Handing seen;
    HandingServer h(seen);
    Running s(h.router);
    auto c = std::make_unique<Client>(s.port);
    if (end == "head") {
      c->Send("HEAD /later HTTP/1.1\r\nHost: x\r\n\r\n");
      auto r = c->Read(true);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(seen.Gone());
      EXPECT_EQ(seen.Nexts(), 0);
      EXPECT_EQ(c->Get("/v1/status").body, "up");
      continue;
    }
    c->Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return seen.Parked(); }));
    if (end == "close") c.reset();
    if (end == "pipelined") c->Send("GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
    if (end == "shutdown") {
      auto st = s.server.Shutdown(50ms);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text.find("cut"), std::string::npos) << st.error().text;
    }
    ASSERT_TRUE(eventually([&] { return seen.Gone(); }));
    EXPECT_EQ(seen.Nexts(), 2);
    if (end == "pipelined") {
      auto r = c->Read();
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.body, "one");
      EXPECT_EQ(c->Read().body, "up");
    }
  }
}

TEST(Engine, UnfinishedHeadsShareOneMemoryBudgetOldestResetFirst) {
  Running s([](Request&, Response& w) { (void)w.Write("up"); }, {.headerTimeout = 30s, .headMemory = 1 << 20});
  const std::string filler = "X-Filler: " + std::string(32 * 1024, 'f') + "\r\n";
  std::vector<std::unique_ptr<Client>> heads;
  // Each head holds about 256 KiB; the budget takes about four.
  for (int i = 0; i < 8; i++) {
    heads.push_back(std::make_unique<Client>(s.port));
    heads.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n");
    for (int k = 0; k < 8; k++) (void)heads.back()->TrySend(filler);
  }
  EXPECT_TRUE(heads.front()->ClosedByServer()) << "the oldest head was reset";
  heads.back()->Send("\r\n");
  EXPECT_EQ(heads.back()->Read().body, "up") << "the newest head is served";
  EXPECT_LT(statusSeconds(s.port), 2.0);
}

TEST(Engine, ShutdownLetsARequestInFlightFinishAndRefusesNewConnections) {
  std::latch entered(1), release(1);
  Router router;
  router.Handle("GET", "/slow", [&](Request&, Response& w) {
    entered.count_down();
    release.wait();
    (void)w.Write("done");
  });
  router.Handle("GET", "/quick", [](Request&, Response& w) { (void)w.Write("quick"); });
  Running s(router);

  Client idle(s.port);
  EXPECT_EQ(idle.Get("/quick").body, "quick");
  Client busy(s.port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();

  auto shutdown = std::async(std::launch::async, [&] { return s.server.Shutdown(10s); });
  ASSERT_EQ(s.serving.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(s.serving.get()) << "Serve reports the close by Shutdown as success";
  EXPECT_FALSE(Client(s.port).Connected()) << "the listener is closed at once";
  EXPECT_TRUE(idle.ClosedByServer()) << "idle connections are closed";
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "the request in flight is waited for";

  release.count_down();
  auto r = busy.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_FALSE(r.msg.keep_alive());
  ASSERT_EQ(shutdown.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
}

TEST(Engine, ShutdownCutsStalledClientsAfterTheGrace) {
  std::latch started(1);
  Running s([&](Request& r, Response& w) {
    if (r.path != "/download") return;
    started.count_down();
    // A reply far larger than the socket buffers, to a client that never reads it.
    std::string piece(1 << 20, 'x');
    for (int i = 0; i < 256 && w.Write(piece); i++) {}
  });
  Client stalled(s.port);
  stalled.Send("GET /download HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();
  Client halfHeader(s.port);
  EXPECT_EQ(halfHeader.Get("/").status, 200);
  halfHeader.Send("GET / HTTP/1.1\r\nHo");  // in the receive queue before Shutdown starts

  auto shutdown = std::async(std::launch::async, [&] { return s.server.Shutdown(300ms); });
  ASSERT_EQ(shutdown.wait_for(kGuard), std::future_status::ready) << "Shutdown hangs";
  auto st = shutdown.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("cut"), std::string::npos) << st.error().text;
  EXPECT_TRUE(halfHeader.ClosedByServer());
}

TEST(Engine, ServeSocketServesOneConnectedSocketToItsEnd) {
  std::string seenRemote = "unset";
  Server server([&](Request& r, Response& w) {
    seenRemote = r.remoteAddr;
    PlainText(w, 200, r.path);
  });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string_view in = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fds[0], in.data(), in.size()), ssize_t(in.size()));
  ::shutdown(fds[0], SHUT_WR);

  server.ServeSocket(fds[1]);  // both requests, then the end of input ends the connection

  std::string out;
  char b[4096];
  for (ssize_t n; (n = ::read(fds[0], b, sizeof b)) > 0;) out.append(b, size_t(n));
  ::close(fds[0]);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n/b")) << out;
  EXPECT_NE(out.find("\r\n\r\n/a"), std::string::npos) << out;
  EXPECT_EQ(seenRemote, "") << "a local socket has no address";
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1) << "the socket is closed once served";
}

TEST(Engine, ServeSocketWaitsForABodyHandedOverOnItsOwnThread) {
  Handing seen;
  HandingServer h(seen);
  Server server(h.router);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kGuard).count(), 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread serving([&] { server.ServeSocket(fds[1]); });
  std::string_view in = "GET /later HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fds[0], in.data(), in.size()), ssize_t(in.size()));
  EXPECT_TRUE(eventually([&] { return seen.Parked(); }));
  seen.Wake();
  std::string out;
  char b[4096];
  for (ssize_t n; !out.ends_with("\r\n0\r\n\r\n") && (n = ::read(fds[0], b, sizeof b)) > 0;) out.append(b, size_t(n));
  ::shutdown(fds[0], SHUT_WR);
  serving.join();
  ::close(fds[0]);
  EXPECT_TRUE(out.ends_with("\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n")) << out;
  EXPECT_TRUE(seen.Gone());
}

TEST(Listen, TriesTenPortsAndKeepsTheLastCause) {
  // Find ten consecutive free ports by holding them.
  std::vector<Listener> held;
  int first = 0;
  for (int base = 21000; base < 60000 && held.size() < 10; base += 97) {
    held.clear();
    first = base;
    for (int p = base; p < base + 10; p++) {
      auto l = Listen(p);
      if (!l || l->Port() != p) break;
      held.push_back(std::move(*l));
    }
  }
  ASSERT_EQ(held.size(), 10u) << "no ten free ports in a row";

  auto none = Listen(first);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text.starts_with("no free port from " + std::to_string(first) + ": ")) << none.error().text;
  EXPECT_EQ(none.error().code, EADDRINUSE);

  held.back().Close();
  auto last = Listen(first);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Port(), first + 9);
  auto ephemeral = Listen(0);
  ASSERT_TRUE(ephemeral);
  EXPECT_GT(ephemeral->Port(), 0);
}

}  // namespace
}  // namespace http
