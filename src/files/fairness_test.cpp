// Callers that hold connections, transfers or requests they never read keep nobody else from
// being answered: strangers share one small budget, and an account's own long transfers hold
// no thread, so its next click is answered at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/filetest.h"
#include "paths/paths.h"
#include "paths/sys.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// A raw loopback connection with a small receive buffer, so that a reply it never reads soon
// fills what the server may send.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Sends what the socket takes now of s; the rest is dropped.
  void Offer(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }
  // Waits until the first bytes of a reply arrive, without reading them.
  bool ReplyBegun() {
    char b;
    for (int i = 0; i < 20000; i++) {
      if (::recv(fd_, &b, 1, MSG_PEEK) == 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  int fd_;
};

// Waits for a state, for at most a generous guard.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 20000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::string get(int port, const std::string& target, const std::string& token) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", target, port, token);
}

class Fairness : public FileService {
 protected:
  Fairness() {
    std::filesystem::create_directories(path("share/sub"));
    root = share("share");
  }
  int countUploads() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path("share"))) {
      n += e.path().filename().string().starts_with(paths::kUploadPrefix);
    }
    return n;
  }
  // What everyone else must still get while the attack holds.
  void expectOthersAnswered() {
    EXPECT_EQ(s.Do("GET", "/v1/status").status, 200);
    EXPECT_EQ(call("list", root, "").status, 200);
    EXPECT_EQ(s.Do("GET", "/v1/roots", {s.Bearer(token)}).status, 200);
    const std::string secret = s.store().Get().AdminSecret;
    EXPECT_EQ(s.Do("GET", "/", {{"Cookie", "vch_admin=" + secret}}).status, 200);
  }

  std::string root;
};

TEST_F(Fairness, StrangersPipeliningUnreadRepliesShareOneBudget) {
  // Four valid tokens of accounts not linked here, each on several connections that pipeline
  // requests and never read a reply.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int account = 0; account < 4; account++) {
    const std::string pipeline = [&] {
      std::string one = get(s.port(), "/v1/roots", s.Token("stranger-" + std::to_string(account))), all;
      for (int i = 0; i < 2000; i++) all += one;
      return all;
    }();
    for (int c = 0; c < 8; c++) {
      held.push_back(std::make_unique<RawConn>(s.port()));
      held.back()->Offer(pipeline);
    }
  }
  for (auto& c : held) ASSERT_TRUE(c->ReplyBegun());
  expectOthersAnswered();
  // A stranger that reads is still told why it is refused.
  EXPECT_EQ(s.Do("GET", "/v1/roots", {s.Bearer(s.Token("stranger-0"))}).status, 409);
}

TEST_F(Fairness, AnAccountsLongTransfersLeaveItsNextClickFree) {
  {
    std::ofstream big(path("share/big.bin"), std::ios::binary);
    big.seekp((64 << 20) - 1);
    big.put('x');
  }
  std::vector<std::unique_ptr<RawConn>> downloads, uploads;
  for (int i = 0; i < 16; i++) {
    downloads.push_back(std::make_unique<RawConn>(s.port()));
    downloads.back()->Offer(get(s.port(), fmt::format("/v1/file?root={}&path=big.bin", enc(root)), token));
  }
  for (int i = 0; i < 8; i++) {
    uploads.push_back(std::make_unique<RawConn>(s.port()));
    uploads.back()->Offer(
        fmt::format("PUT /v1/file?root={}&path=&name=up{}.bin HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                    "Authorization: Bearer {}\r\nContent-Length: 1000000\r\n\r\nonly a part",
                    enc(root), i, s.port(), token));
  }
  for (auto& d : downloads) ASSERT_TRUE(d->ReplyBegun()) << "every download is sending";
  ASSERT_TRUE(eventually([&] { return countUploads() == 8; })) << "every upload is receiving: " << countUploads();
  expectOthersAnswered();
  EXPECT_EQ(call("list", root, "sub").status, 200);
}

TEST_F(Fairness, OutOfDescriptorsAnswers503NeverAFalseNotFound) {
  // Each call of each route fails in turn as when the descriptors have run out: the reply is
  // the route's own or 503 with its message, never "not found" (the own-folder check that
  // cannot open a folder must not read that as "inside").
  { std::ofstream(path("share/sub/a.txt")) << "abc"; }
  const std::string routes[] = {"file", "list", "stat"};
  int busy = 0;
  for (const std::string& route : routes) {
    const std::string rel = route == "list" ? "sub" : "sub/a.txt";
    paths::faults::Arm({.nth = 0, .err = 0});
    ASSERT_EQ(call(route, root, rel).status, 200) << route;
    const size_t calls = paths::faults::Disarm().size();
    for (int nth = 1; nth <= int(calls); nth++) {
      paths::faults::Arm({.nth = nth, .err = EMFILE});
      auto res = call(route, root, rel);
      (void)paths::faults::Disarm();
      if (res.status == 200) continue;
      EXPECT_EQ(res.status, 503) << route << ", call " << nth << ": " << res.body;
      EXPECT_EQ(message(res), "Too many files are open on this PC right now; try again in a moment");
      busy++;
    }
  }
  EXPECT_GT(busy, 0);
}

}  // namespace
}  // namespace server
