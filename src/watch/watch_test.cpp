#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>

#include "support/tempdir.h"
#include "watch/fake.h"
#include "watch/hub.h"

namespace watch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A hub on a fake source and a fake clock, with folders made in a temporary folder.
struct Bench {
  testsupport::TempDir tmp;
  FakeSource source;
  Clock::time_point t = Clock::time_point() + std::chrono::hours(1);
  Options opt;
  std::unique_ptr<Hub> hub;
  std::vector<int> fds;

  explicit Bench(Options o = {}) : opt(o) {
    hub = std::make_unique<Hub>(source, opt, 1000, [this] { return t; });
  }
  ~Bench() {
    hub.reset();
    for (int fd : fds) ::close(fd);
  }
  Folder folder(const std::string& name, const std::string& root = "r_1") {
    std::filesystem::create_directories(tmp.path() + "/" + name);
    int fd = ::open((tmp.path() + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fds.push_back(fd);
    return {root, name, fd, {}};
  }
  int watchOf(const std::string& name) {
    struct stat st;
    ::stat((tmp.path() + "/" + name).c_str(), &st);
    return source.ids.at({st.st_dev, st.st_ino});
  }
  void item(const std::string& folder, const std::string& name) {
    hub->Feed({{watchOf(folder), Raw::Kind::Item, name}});
  }
  void after(milliseconds d) {
    t += d;
    hub->Fire();
  }
};

std::string take(Stream& s) {
  bool ended = false;
  return s.Take(ended);
}

// The events of an event-stream text as "kind data" lines, ids left out.
std::vector<std::string> events(const std::string& text) {
  std::vector<std::string> out;
  std::regex one("id: \\d+\nevent: (\\w+)\ndata: (.*)\n\n");
  for (std::sregex_iterator it(text.begin(), text.end(), one), end; it != end; ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  return out;
}

std::vector<uint64_t> ids(const std::string& text) {
  std::vector<uint64_t> out;
  std::regex one("id: (\\d+)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), one), end; it != end; ++it)
    out.push_back(std::stoull((*it)[1].str()));
  return out;
}

TEST(Events, ABurstIsOneEventWithinTheWindowAndNeverLaterThanTheBound) {
  Bench b;
  int woken = 0;
  auto s = b.hub->Open({b.folder("a")}, std::nullopt, [&] { woken++; });
  b.item("a", "x.txt");
  b.after(milliseconds(5));
  b.item("a", "y.txt");
  b.item("a", "x.txt");
  b.after(milliseconds(10));
  EXPECT_EQ(take(*s), "");
  b.after(milliseconds(15));  // 20 ms after the last change
  EXPECT_EQ(events(take(*s)),
            std::vector<std::string>{R"(change {"root":"r_1","path":"a","names":["x.txt","y.txt"]})"});
  EXPECT_EQ(woken, 1);

  // Changes that never pause still give their event 100 ms after the first.
  for (int i = 0; i < 12; i++) {
    b.item("a", "f" + std::to_string(i));
    b.after(milliseconds(10));
  }
  auto got = events(take(*s));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("f9"), std::string::npos);
  EXPECT_EQ(got[0].find("f10"), std::string::npos);
}

TEST(Events, TooManyNamesBecomeOneRereadAndHiddenNamesNeverShow) {
  Options o;
  o.maxNames = 3;
  Bench b(o);
  Folder top = b.folder("top");
  top.hides = [](std::string_view n) { return n == ".vantry-helper-recycle"; };
  auto s = b.hub->Open({top}, std::nullopt, [] {});
  for (int i = 0; i < 4; i++) b.item("top", "n" + std::to_string(i));
  b.after(milliseconds(20));
  EXPECT_EQ(events(take(*s)), std::vector<std::string>{R"(change {"root":"r_1","path":"top","names":[]})"});

  b.item("top", ".vantry-helper-recycle");
  b.after(milliseconds(20));
  EXPECT_EQ(take(*s), "");
  b.item("top", ".vantry-helper-recycle");
  b.item("top", "seen");
  b.after(milliseconds(20));
  EXPECT_EQ(events(take(*s)), std::vector<std::string>{R"(change {"root":"r_1","path":"top","names":["seen"]})"});
}

TEST(Events, StreamsOfOneFolderShareItsWatchWhichLingersAfterTheLast) {
  Bench b;
  Folder a = b.folder("a");
  auto s1 = b.hub->Open({a}, std::nullopt, [] {});
  auto s2 = b.hub->Open({{"r_2", "", a.dirfd, {}}}, std::nullopt, [] {});
  EXPECT_EQ(b.source.added, 1);
  b.item("a", "x");
  b.after(milliseconds(20));
  EXPECT_EQ(events(take(*s1)), std::vector<std::string>{R"(change {"root":"r_1","path":"a","names":["x"]})"});
  EXPECT_EQ(events(take(*s2)), std::vector<std::string>{R"(change {"root":"r_2","path":"","names":["x"]})"});

  s1.reset();
  s2.reset();
  b.after(b.opt.linger - milliseconds(1));
  EXPECT_EQ(b.hub->Watches(), 1u);
  EXPECT_TRUE(b.source.removed.empty());
  b.after(milliseconds(1));
  EXPECT_EQ(b.hub->Watches(), 0u);
  EXPECT_EQ(b.source.removed, std::vector<int>{b.watchOf("a")});
  EXPECT_EQ(b.hub->Fire(), Clock::time_point::max());  // nothing left to wake up for
}

TEST(Events, AReconnectGetsWhatItMissedOrARescan) {
  Options o;
  o.history = 3;
  Bench b(o);
  Folder a = b.folder("a"), c = b.folder("c");
  auto s = b.hub->Open({a}, std::nullopt, [] {});
  b.item("a", "one");
  b.after(milliseconds(20));
  uint64_t seen = ids(take(*s)).at(0);
  s.reset();  // the connection went; the watch lingers and keeps recording
  b.item("a", "two");
  b.after(milliseconds(20));

  struct Case {
    const char* what;
    std::vector<Folder> folders;
    std::optional<uint64_t> last;
    std::vector<std::string> want;
  };
  const std::string two = R"(change {"root":"r_1","path":"a","names":["two"]})";
  std::vector<Case> cases = {
      {"missed one event", {a}, seen, {two}},
      {"missed nothing", {a}, seen + 1, {}},
      {"no Last-Event-ID", {a}, std::nullopt, {}},
      {"an id of an earlier run", {a}, 5, {R"(rescan {"folders":[{"root":"r_1","path":"a"}]})"}},
      {"an id from the future", {a}, 1u << 30, {R"(rescan {"folders":[{"root":"r_1","path":"a"}]})"}},
      {"a folder not watched then", {a, c}, seen, {two, R"(rescan {"folders":[{"root":"r_1","path":"c"}]})"}},
  };
  for (const Case& k : cases) {
    auto again = b.hub->Open(k.folders, k.last, [] {});
    EXPECT_EQ(events(take(*again)), k.want) << k.what;
  }
  // Once the history no longer reaches back to the client's event, it rereads.
  auto keep = b.hub->Open({a}, std::nullopt, [] {});
  for (int i = 0; i < 4; i++) {
    b.item("a", "n" + std::to_string(i));
    b.after(milliseconds(20));
  }
  auto late = b.hub->Open({a}, seen, [] {});
  EXPECT_EQ(events(take(*late)), std::vector<std::string>{R"(rescan {"folders":[{"root":"r_1","path":"a"}]})"});
}

TEST(Events, GoneOverflowAndFallingBehind) {
  Options o;
  o.queued = 3;
  Bench b(o);
  Folder a = b.folder("a"), c = b.folder("c");
  auto s = b.hub->Open({a, c}, std::nullopt, [] {});

  // A watched folder that goes: its pending change first, then gone, and its watch ends.
  b.item("c", "last");
  b.hub->Feed({{b.watchOf("c"), Raw::Kind::Gone, ""}});
  EXPECT_EQ(events(take(*s)), (std::vector<std::string>{R"(change {"root":"r_1","path":"c","names":["last"]})",
                                                        R"(gone {"root":"r_1","path":"c"})"}));
  EXPECT_EQ(b.hub->Watches(), 1u);

  // Lost notifications: every stream rereads what it still follows.
  b.item("a", "dropped");
  b.hub->Feed({{-1, Raw::Kind::Overflow, ""}});
  b.after(milliseconds(100));
  EXPECT_EQ(events(take(*s)), std::vector<std::string>{R"(rescan {"folders":[{"root":"r_1","path":"a"}]})"});

  // A stream that does not take its events in time gets one rescan in place of those that
  // waited, and what comes after it.
  for (int i = 0; i < 5; i++) {
    b.item("a", "m" + std::to_string(i));
    b.after(milliseconds(20));
  }
  EXPECT_EQ(events(take(*s)), (std::vector<std::string>{R"(rescan {"folders":[{"root":"r_1","path":"a"}]})",
                                                        R"(change {"root":"r_1","path":"a","names":["m4"]})"}));
}

TEST(Events, FoldersWithoutAWatchGetSlowHintsAndIdleStreamsOnlyComments) {
  Options o;
  o.watches = 1;
  Bench b(o);
  auto s = b.hub->Open({b.folder("a"), b.folder("c")}, std::nullopt, [] {});
  EXPECT_EQ(events(take(*s)), (std::vector<std::string>{R"(degraded {"root":"r_1","path":"c"})",
                                                        R"(rescan {"folders":[{"root":"r_1","path":"c"}]})"}));
  b.after(o.degradedEvery);
  EXPECT_EQ(events(take(*s)), std::vector<std::string>{R"(rescan {"folders":[{"root":"r_1","path":"c"}]})"});

  Bench full;
  full.source.refuse = true;  // the kernel's table is full: the same as no watch left
  auto refused = full.hub->Open({full.folder("a")}, std::nullopt, [] {});
  EXPECT_EQ(events(take(*refused)).at(0), R"(degraded {"root":"r_1","path":"a"})");

  Bench quiet;
  auto calm = quiet.hub->Open({quiet.folder("a")}, std::nullopt, [] {});
  EXPECT_EQ(quiet.hub->Fire(), quiet.t + quiet.opt.keepAlive);  // the only wake-up it asks for
  quiet.after(quiet.opt.keepAlive);
  EXPECT_EQ(take(*calm), ":\n\n");
}

TEST(Events, AnEndedStreamSaysSoAndLetsItsWatchGo) {
  Bench b;
  int woken = 0;
  auto s = b.hub->Open({b.folder("a")}, std::nullopt, [&] { woken++; });
  s->End();
  bool ended = false;
  s->Take(ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(woken, 1);
  b.item("a", "x");
  b.after(milliseconds(20));
  EXPECT_EQ(take(*s), "");
  b.after(b.opt.linger);
  EXPECT_EQ(b.hub->Watches(), 0u);
}

// The platform's own source, driven by the runner's thread: what happens on disk arrives.
TEST(Events, TheKernelsNotificationsArrive) {
  testsupport::TempDir tmp;
  auto source = OpenSource();
  ASSERT_TRUE(source) << source.error().text;
  auto runner = Runner::Start(std::move(*source), {});
  ASSERT_TRUE(runner);
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::shared_ptr<Stream> s;
  s = (*runner)->Events().Open({{"r_1", "", fd, {}}}, std::nullopt, [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  auto waitFor = [&](const std::string& needle) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] {
      lock.unlock();
      got += take(*s);
      lock.lock();
      return got.find(needle) != std::string::npos;
    });
  };
  testsupport::WriteFile(tmp.path() + "/new.txt", "hello");
  EXPECT_TRUE(waitFor("\"new.txt\"")) << got;
  ASSERT_EQ(::rename((tmp.path() + "/new.txt").c_str(), (tmp.path() + "/moved.txt").c_str()), 0);
  EXPECT_TRUE(waitFor("\"moved.txt\"")) << got;
  ASSERT_EQ(::unlink((tmp.path() + "/moved.txt").c_str()), 0);
  got.clear();
  EXPECT_TRUE(waitFor("\"moved.txt\"")) << got;
  std::filesystem::create_directory(tmp.path() + "/sub");
  int sub = ::open((tmp.path() + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto t = (*runner)->Events().Open({{"r_1", "sub", sub, {}}}, std::nullopt, [&] { cv.notify_all(); });
  ::close(sub);
  std::filesystem::remove(tmp.path() + "/sub");
  {
    std::unique_lock lock(mu);
    std::string text;
    EXPECT_TRUE(cv.wait_for(lock, seconds(10), [&] {
      text += take(*t);
      return text.find("event: gone") != std::string::npos;
    })) << text;
  }
  s.reset();
  t.reset();
  ::close(fd);
}

}  // namespace
}  // namespace watch
