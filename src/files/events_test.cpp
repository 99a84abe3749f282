// GET /v1/events through the whole service: folders refused as a listing refuses them, events
// pushed by a fake source (and by the kernel's own), reconnects, bounds, and the ends of a
// stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "files/filetest.h"
#include "watch/fake.h"

using namespace server;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// A client that keeps its connection open and reads the reply as it comes.
class Listener {
 public:
  Listener(int port, const std::string& target, const std::vector<std::string>& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ~Listener() { ::close(fd_); }

  // Reads until text holds needle or the connection ends; false when it ended (or 10 s, a
  // bound for a failing test only) first.
  bool Until(std::string_view needle) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(needle) == std::string::npos) {
      if (closed || std::chrono::steady_clock::now() > end) return false;
      readSome(100);
    }
    return true;
  }
  // Reads until the reply has ended (its last chunk, or the connection closed).
  bool UntilEnded() { return Until("\r\n0\r\n\r\n") || closed; }

  std::string text;
  bool closed = false;

 private:
  void readSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) closed = true;
    else text.append(buf, static_cast<size_t>(n));
  }
  int fd_ = -1;
};

class Events : public FileService {
 protected:
  Events() {
    fs::create_directories(path("share/sub"));
    root = share("share");
    EventsSetup setup;
    setup.source = [this]() -> base::Result<std::unique_ptr<watch::Source>> {
      auto f = std::make_unique<watch::FakeSource>();
      fake = f.get();
      return std::unique_ptr<watch::Source>(std::move(f));
    };
    setup.streamsPerAccount = 2;
    s.srv().SetEvents(std::move(setup));
  }
  std::unique_ptr<Listener> listen(const std::string& query, std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token);
    return std::make_unique<Listener>(s.port(), "/v1/events?root=" + enc(root) + query, headers);
  }
  void change(const std::string& folder, const std::string& name) {
    fake->Push({fake->WatchOf(path(folder)), watch::Raw::Kind::Item, name});
  }

  std::string root;
  watch::FakeSource* fake = nullptr;
};

TEST_F(Events, ChangesArriveAsEventsAndTheHelpersOwnNamesNever) {
  auto l = listen("&path=&path=sub");
  ASSERT_TRUE(l->Until(":\n\n")) << l->text;
  EXPECT_THAT(l->text, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(l->text, HasSubstr("Cache-Control: no-store"));
  change("share", ".vantry-helper-recycle");
  change("share", "new.txt");
  ASSERT_TRUE(l->Until("\"names\":[\"new.txt\"]")) << l->text;
  EXPECT_THAT(l->text, HasSubstr(R"(event: change)"
                                 "\n"
                                 R"(data: {"root":")" +
                                 root + R"(","path":"","names":["new.txt"]})"));
  EXPECT_THAT(l->text, Not(HasSubstr("recycle")));
  change("share/sub", "inner");
  ASSERT_TRUE(l->Until(R"("path":"sub","names":["inner"])")) << l->text;
}

TEST_F(Events, FoldersAreRefusedAsAListingRefusesThem) {
  testsupport::WriteFile(path("share/file.txt"), "x");
  fs::create_directories(path("outside"));
  fs::create_symlink(path("outside"), path("share/out"));
  for (std::string rel : {"missing", "file.txt", "out", "../share", "sub/../.."}) {
    auto listing = call("list", root, rel);
    auto events = call("events", root, rel);
    EXPECT_NE(listing.status, 200) << rel;
    EXPECT_EQ(events.status, listing.status) << rel;
    EXPECT_EQ(events.body, listing.body) << rel;
  }
  EXPECT_EQ(call("events", "r_nobody", "").status, call("list", "r_nobody", "").status);

  std::string many;
  for (int i = 0; i < 65; i++) many += "&path=sub";
  auto tooMany = s.Do("GET", "/v1/events?root=" + root + many, {s.Bearer(token)});
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(message(tooMany), kMsgTooManyFolders);

  // A stranger's token (an account not linked here) is refused before any folder is looked at.
  auto stranger = s.Do("GET", "/v1/events?root=" + root, {s.Bearer(s.Token("stranger"))});
  EXPECT_EQ(stranger.status, 409);
  // Another account's stream never reaches this account's folder.
  std::string other = s.Link("l_b", "owner-b");
  EXPECT_EQ(s.Do("GET", "/v1/events?root=" + root, {s.Bearer(other)}).status, 404);
}

TEST_F(Events, StreamsPerAccountAreBounded) {
  auto a = listen("");
  auto b = listen("");
  ASSERT_TRUE(a->Until(":\n\n"));
  ASSERT_TRUE(b->Until(":\n\n"));
  auto third = call("events", root, "");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(message(third), kMsgTooManyStreams);
  // Another account has streams of its own.
  fs::create_directories(path("theirs"));
  std::string other = s.Link("l_b", "owner-b");
  auto theirs = s.store().AddRoot(path("theirs"), "", "l_b");
  ASSERT_TRUE(theirs);
  Listener c(s.port(), "/v1/events?root=" + theirs->ID, {"Authorization: Bearer " + other});
  EXPECT_TRUE(c.Until(":\n\n")) << c.text;
  // A stream whose client left gives its place back.
  b.reset();
  bool opened = false;
  for (int i = 0; i < 100 && !opened; i++) {
    auto again = listen("");
    opened = again->Until(":\n\n");
  }
  EXPECT_TRUE(opened);
}

TEST_F(Events, AReconnectWithLastEventIdGetsWhatItMissed) {
  std::string id;
  {
    auto l = listen("");
    ASSERT_TRUE(l->Until(":\n\n")) << l->text;
    change("share", "first");
    ASSERT_TRUE(l->Until("[\"first\"]")) << l->text;
    auto at = l->text.find("id: ");
    id = l->text.substr(at + 4, l->text.find('\n', at) - at - 4);
  }
  // The watch outlives the stream for a while, so what happens meanwhile is kept.
  change("share", "meanwhile");
  auto back = listen("", {"Last-Event-ID: " + id});
  ASSERT_TRUE(back->Until("[\"meanwhile\"]")) << back->text;
  EXPECT_THAT(back->text, Not(HasSubstr("first")));
  auto stale = listen("", {"Last-Event-ID: 12"});
  EXPECT_TRUE(stale->Until("event: rescan")) << stale->text;
}

TEST_F(Events, AStreamEndsWhenItsFolderIsWithdrawnOrItsAccountUnlinked) {
  for (bool unlink : {false, true}) {
    if (unlink) {
      token = s.Link("l_a", "owner-a");
      root = share("share");
    }
    auto l = listen("");
    ASSERT_TRUE(l->Until(":\n\n")) << l->text;
    ASSERT_TRUE(unlink ? s.store().RemoveLink("l_a") : s.store().RemoveRoot(root));
    // The change itself wakes the stream, which ends with nothing more sent.
    EXPECT_TRUE(l->UntilEnded()) << unlink << " " << l->text;
    change("share", "after");
    EXPECT_THAT(l->text, Not(HasSubstr("after"))) << unlink;
  }
}

// The stream ends when the token it started with expires, though nothing else wakes it then;
// the client reconnects with a fresh one.
TEST_F(Events, AStreamEndsWithItsToken) {
  token = s.minter().Mint(auth::NewClaims("access", "owner-a", "", s.srv().now(), std::chrono::seconds(2)));
  auto l = listen("");
  ASSERT_TRUE(l->Until(":\n\n")) << l->text;
  EXPECT_TRUE(l->UntilEnded()) << l->text;
  change("share", "after");
  EXPECT_THAT(l->text, Not(HasSubstr("after")));
  token = s.Token("owner-a");
  EXPECT_TRUE(listen("")->Until(":\n\n")) << "a fresh token opens a stream again";
}

TEST_F(Events, AWatchedFolderThatGoesSaysGone) {
  auto l = listen("&path=sub");
  ASSERT_TRUE(l->Until(":\n\n")) << l->text;
  fake->Push({fake->WatchOf(path("share/sub")), watch::Raw::Kind::Gone, ""});
  EXPECT_TRUE(l->Until("event: gone\ndata: {\"root\":\"" + root + "\",\"path\":\"sub\"}")) << l->text;
}

// A source that cannot be had now (out of descriptors, say) is asked for again by the next stream.
TEST_F(Events, ASourceThatFailedIsTriedAgain) {
  int asked = 0;
  EventsSetup setup;
  setup.source = [&]() -> base::Result<std::unique_ptr<watch::Source>> {
    if (++asked == 1) return base::FailSys(EMFILE, "inotify_init1");
    return std::unique_ptr<watch::Source>(std::make_unique<watch::FakeSource>());
  };
  s.srv().SetEvents(std::move(setup));
  EXPECT_EQ(call("events", root, "").status, 503);
  auto l = listen("");
  EXPECT_TRUE(l->Until(":\n\n")) << l->text;
  EXPECT_EQ(asked, 2);
}

// The kernel's own notifications through the whole service: what the test does on disk arrives.
TEST(EventsOnDisk, WrittenRenamedAndRemovedFilesArrive) {
  TestService s;
  std::string token = s.Link("l_a", "owner-a");
  fs::create_directories(s.dir() / "share");
  auto root = s.store().AddRoot(s.dir() / "share", "", "l_a");
  ASSERT_TRUE(root);
  Listener l(s.port(), "/v1/events?root=" + root->ID, {"Authorization: Bearer " + token});
  ASSERT_TRUE(l.Until(":\n\n")) << l.text;
  testsupport::WriteFile(s.dir() / "share/photo.jpg", "x");
  EXPECT_TRUE(l.Until("\"photo.jpg\"")) << l.text;
  fs::rename(s.dir() / "share/photo.jpg", s.dir() / "share/renamed.jpg");
  EXPECT_TRUE(l.Until("\"renamed.jpg\"")) << l.text;
  l.text.clear();
  fs::remove(s.dir() / "share/renamed.jpg");
  EXPECT_TRUE(l.Until("\"renamed.jpg\"")) << l.text;
}

}  // namespace
