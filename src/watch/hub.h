// Change events for folders, as server-sent events: the kernel's notifications (a Source)
// coalesced per folder over a short window, shared among every stream that follows the same
// folder, numbered, kept in a bounded history for clients that reconnect, and bounded for
// streams that fall behind. The hub decides and formats; it owns no socket and no thread
// (Runner drives it from a thread of its own), so tests drive it with a fake source and a
// fake clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "watch/source.h"

namespace watch {

using Clock = std::chrono::steady_clock;

struct Options {
  // A change's event waits this long for more changes of its folder...
  std::chrono::milliseconds window{20};
  // ...but never longer than this from the folder's first change.
  std::chrono::milliseconds maxDelay{100};
  // More distinct names than this in one event: one event with no names ("reread it all").
  size_t maxNames = 256;
  // Events kept for clients that reconnect with Last-Event-ID.
  size_t history = 4096;
  // Events waiting for one stream before it has fallen behind (it then gets one rescan).
  size_t queued = 512;
  // Watches the hub holds at most; past it a folder is followed by slow rescan hints.
  size_t watches = 1024;
  // A folder's watch outlives its last stream by this, so a client that reconnects at once
  // misses nothing.
  std::chrono::milliseconds linger{std::chrono::seconds(60)};
  // A comment line after this much silence keeps idle streams open through proxies.
  std::chrono::milliseconds keepAlive{std::chrono::seconds(25)};
  // How often a folder without a watch gets a rescan hint.
  std::chrono::milliseconds degradedEvery{std::chrono::seconds(30)};
};

// One folder a stream follows: the names the client knows it by, the folder held open (only
// read while Open runs), and which of its names the client must never hear of (the helper's
// own names in it).
struct Folder {
  std::string root;
  std::string path;
  int dirfd = -1;
  std::function<bool(std::string_view)> hides;
};

class Hub;

// One client's stream. Held by its connection; everything goes through the hub's lock.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The event-stream text that waits ("" when none). ended: nothing more will come; the
  // connection sends what it took and closes.
  std::string Take(bool& ended);
  // Ends the stream (its account was unlinked, its share withdrawn, its token expired).
  void End();

 private:
  friend class Hub;
  struct Followed {
    std::string root, path;
    std::function<bool(std::string_view)> hides;
    int watch = -1;  // -1: no watch (ended, or none could be had)
    bool degraded = false;
  };
  explicit Stream(Hub& hub) : hub_(hub) {}

  Hub& hub_;
  std::vector<Followed> folders_;
  std::string out_;
  size_t queuedEvents_ = 0;
  bool ended_ = false;
  std::function<void()> wake_;
  Clock::time_point quietSince_{};
  Clock::time_point nextHint_ = Clock::time_point::max();
};

class Hub {
 public:
  // Event ids start at firstId and grow by one; a client's Last-Event-ID below firstId came
  // from an earlier run of the helper (Runner starts from the wall clock in microseconds, so
  // ids grow across restarts too).
  // clock: the time (a test's own clock; the steady clock by default).
  Hub(Source& source, Options options, uint64_t firstId, std::function<Clock::time_point()> clock = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Opens a stream over folders (at most as many as the caller allows). lastId: the client's
  // Last-Event-ID when it reconnects; what it missed comes first, from the history, or a
  // rescan of the folders the history cannot cover. wake is called, outside the hub's lock
  // and from any thread, whenever the stream has something to take or has ended.
  std::shared_ptr<Stream> Open(const std::vector<Folder>& folders, std::optional<uint64_t> lastId,
                               std::function<void()> wake);

  // The source's notifications, as they came.
  void Feed(const std::vector<Raw>& raws);
  // Sends what is due now (coalesced changes, keep-alive comments, rescan hints) and lets
  // lingering watches go. Gives the next time something will be due (max: nothing waits).
  Clock::time_point Fire();

  size_t Watches() const;  // watches held now (lingering ones included)

  // Called, outside the lock, when a deadline may have moved earlier (Runner's wake-up).
  void OnSooner(std::function<void()> f) { sooner_ = std::move(f); }

 private:
  friend class Stream;
  using Key = std::pair<dev_t, ino_t>;
  struct Subscriber {
    Stream* stream;
    size_t folder;  // index into stream->folders_
  };
  struct Watch {
    Key key{};
    uint64_t since = 0;  // the first id this watch can have seen
    std::vector<Subscriber> subs;
    std::set<std::string> names;
    bool whole = false;
    bool pending = false;
    Clock::time_point first{}, last{};
    Clock::time_point lingerUntil = Clock::time_point::max();
  };
  struct Past {
    uint64_t id;
    Key key;
    bool gone;
    bool whole;
    std::vector<std::string> names;
  };
  using Wakes = std::vector<std::function<void()>>;

  void close(Stream& s);
  void end(Stream& s, Wakes& wakes);
  void flush(Watch& w, Wakes& wakes);
  void gone(int wd, Wakes& wakes);
  void lose(Wakes& wakes);
  void remember(Past p);
  // Appends one event to a stream, or turns it into one rescan when it has fallen behind.
  void deliver(Stream& s, std::string_view text, Wakes& wakes);
  void rescan(Stream& s, const std::vector<size_t>& folders, Wakes& wakes);
  void unsubscribe(Stream& s, size_t folder, Clock::time_point now);
  static void runAll(Wakes& wakes);

  Source& source_;
  const Options opt_;
  const uint64_t firstId_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  uint64_t nextId_;
  uint64_t lostThrough_ = 0;  // every event up to this id may be missing from history_
  std::map<int, Watch> watches_;
  std::map<Key, int> byKey_;
  std::deque<Past> history_;
  std::set<Stream*> streams_;
  std::function<void()> sooner_;
};

// Drives a hub from a thread of its own: it sleeps in poll(2) on the source's descriptor and
// a wake-up pipe until a notification arrives or the next deadline, so an idle hub costs no
// wake-ups but its streams' keep-alive comments.
class Runner {
 public:
  static base::Result<std::unique_ptr<Runner>> Start(std::unique_ptr<Source> source, Options options);
  ~Runner();  // stops the thread; streams still open end
  Hub& Events() { return *hub_; }

 private:
  Runner() = default;
  void loop();
  void poke();

  std::unique_ptr<Source> source_;
  std::unique_ptr<Hub> hub_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace watch
