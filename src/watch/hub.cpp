/*
 * Turns raw folder notifications into numbered server-sent events. Feed only marks a folder's
 * watch as changed; Fire, called again by the time it returned, formats what is due, queues it on
 * the subscribed streams and records it in the history that Open replays from. Streams, watches
 * and history share one mutex, and wake callbacks are gathered under it and run after it is
 * released, because a callback may call Take, which locks it again. The Runner's thread feeds and
 * fires the hub, and a pipe interrupts its sleep when a deadline may have moved earlier.
 */
#include "watch/hub.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/pipe.h"

namespace watch {
namespace {

// Leaves the JSON object open: the caller adds more members or the closing brace.
void appendFolder(std::string& out, std::string_view root, std::string_view path) {
  out += "{\"root\":";
  base::AppendJSONString(out, root);
  out += ",\"path\":";
  base::AppendJSONString(out, path);
}

// The blank line ends the event, so data must not contain a line break of its own.
std::string eventText(uint64_t id, std::string_view kind, std::string_view data) {
  std::string out = "id: " + std::to_string(id) + "\nevent: ";
  out += kind;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// {"root":R,"path":P,"names":[...]} with the names the client may hear of; none when every
// name was hidden (and the change was not a whole-folder one).
std::optional<std::string> changeData(std::string_view root, std::string_view path, bool whole, const auto& names,
                                      const std::function<bool(std::string_view)>& hides) {
  std::string out;
  appendFolder(out, root, path);
  out += ",\"names\":[";
  bool any = false;
  if (!whole) {
    for (const std::string& n : names) {
      if (hides && hides(n)) continue;
      if (any) out += ',';
      any = true;
      base::AppendJSONString(out, n);
    }
    if (!any) return std::nullopt;
  }
  out += "]}";
  return out;
}

}  // namespace

// The hub keeps raw pointers to the stream in streams_ and in the watches' subscribers; they must
// go before the members do.
Stream::~Stream() { hub_.close(*this); }

// Emptying out_ also rearms the wake-up, since deliver and rescan wake only when text arrives in
// an empty buffer.
std::string Stream::Take(bool& ended) {
  std::lock_guard lock(hub_.mu_);
  ended = ended_;
  queuedEvents_ = 0;
  return std::exchange(out_, {});
}

void Stream::End() {
  Hub::Wakes wakes;
  {
    std::lock_guard lock(hub_.mu_);
    hub_.end(*this, wakes);
  }
  Hub::runAll(wakes);
  if (hub_.sooner_) hub_.sooner_();
}

Hub::Hub(Source& source, Options options, uint64_t firstId, std::function<Clock::time_point()> clock)
    : source_(source),
      opt_(options),
      firstId_(firstId),
      now_(clock ? std::move(clock) : [] { return Clock::now(); }),
      nextId_(firstId) {}

// Uses the source, which therefore has to outlive the hub.
Hub::~Hub() {
  for (auto& [wd, w] : watches_) source_.Remove(wd);
}

void Hub::runAll(Wakes& wakes) {
  for (auto& f : wakes)
    if (f) f();
}

size_t Hub::Watches() const {
  std::lock_guard lock(mu_);
  return watches_.size();
}

std::shared_ptr<Stream> Hub::Open(const std::vector<Folder>& folders, std::optional<uint64_t> lastId,
                                  std::function<void()> wake) {
  const Clock::time_point now = now_();
  auto s = std::shared_ptr<Stream>(new Stream(*this));
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    s->wake_ = std::move(wake);
    s->quietSince_ = now;
    streams_.insert(s.get());
    // Whether the history holds every event after the client's last one.
    const bool known = lastId && *lastId + 1 >= firstId_ && *lastId < nextId_ && *lastId >= lostThrough_;
    std::vector<size_t> toRescan, degraded;
    std::vector<std::pair<size_t, Key>> replay;
    for (const Folder& f : folders) {
      // Subscribers refer to a folder by this index, because folders_ may reallocate as it grows.
      size_t i = s->folders_.size();
      s->folders_.push_back({f.root, f.path, f.hides});
      struct stat st;
      if (::fstat(f.dirfd, &st) != 0) {
        s->folders_[i].degraded = true;
        degraded.push_back(i);
        continue;
      }
      Key key(st.st_dev, st.st_ino);
      int wd = -1;
      // Device and inode identify the folder, so two paths to the same one share a watch.
      if (auto it = byKey_.find(key); it != byKey_.end()) {
        wd = it->second;
      } else if (watches_.size() < opt_.watches) {
        if (auto added = source_.Add(f.dirfd)) {
          wd = *added;
          auto [at, fresh] = watches_.try_emplace(wd);
          if (fresh) {
            at->second.key = key;
            at->second.since = nextId_;
          }
          // Any failure to get a watch leaves wd at -1 and the folder degraded. ENOSPC, the
          // system's own watch limit, is expected and not logged.
          byKey_[key] = wd;
        } else if (added.error().code != ENOSPC) {
          base::Logf("change events: cannot watch a folder: {}", added.error().text);
        }
      }
      if (wd < 0) {
        s->folders_[i].degraded = true;
        degraded.push_back(i);
        continue;
      }
      Watch& w = watches_[wd];
      w.subs.push_back({s.get(), i});
      // Cancels the linger countdown if the watch had lost its last stream.
      w.lingerUntil = Clock::time_point::max();
      s->folders_[i].watch = wd;
      if (lastId) {
        // With a last id of 41 the client needs events from 42 on. A watch with since 42 or lower
        // has seen them all; one with since 43 may have missed 42, so its folder is rescanned.
        if (known && w.since <= *lastId + 1) replay.emplace_back(i, key);
        else toRescan.push_back(i);
      }
    }
    // The history is the outer loop, so events of several folders come out in ascending id order.
    for (const Past& p : history_) {
      if (!lastId || p.id <= *lastId) continue;
      for (auto& [i, key] : replay) {
        if (p.key != key) continue;
        const Stream::Followed& f = s->folders_[i];
        if (p.gone) {
          std::string data;
          appendFolder(data, f.root, f.path);
          data += '}';
          deliver(*s, eventText(p.id, "gone", data), wakes);
        } else if (auto data = changeData(f.root, f.path, p.whole, p.names, f.hides)) {
          deliver(*s, eventText(p.id, "change", *data), wakes);
        }
      }
    }
    for (size_t i : degraded) {
      std::string data;
      appendFolder(data, s->folders_[i].root, s->folders_[i].path);
      data += '}';
      // New ids are taken only after the replay, so they stay above the replayed ones.
      deliver(*s, eventText(nextId_++, "degraded", data), wakes);
    }
    if (!degraded.empty()) s->nextHint_ = now + opt_.degradedEvery;
    // A degraded folder is rescanned even on a first connection, as nothing reports its changes.
    toRescan.insert(toRescan.end(), degraded.begin(), degraded.end());
    if (!toRescan.empty()) rescan(*s, toRescan, wakes);
  }
  runAll(wakes);
  if (sooner_) sooner_();
  return s;
}

void Hub::close(Stream& s) {
  {
    std::lock_guard lock(mu_);
    streams_.erase(&s);
    for (size_t i = 0; i < s.folders_.size(); i++) unsubscribe(s, i, now_());
  }
  if (sooner_) sooner_();  // a watch may linger now
}

// Needs the lock held, like the other helpers that take wakes. Text already queued stays for a
// last Take, and a second call does nothing.
void Hub::end(Stream& s, Wakes& wakes) {
  if (s.ended_) return;
  s.ended_ = true;
  for (size_t i = 0; i < s.folders_.size(); i++) unsubscribe(s, i, now_());
  s.nextHint_ = Clock::time_point::max();
  wakes.push_back(s.wake_);
}

void Hub::unsubscribe(Stream& s, size_t folder, Clock::time_point now) {
  // Setting -1 first makes a repeated call harmless, as when a stream is ended and then destroyed.
  int wd = std::exchange(s.folders_[folder].watch, -1);
  if (wd < 0) return;
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  auto& subs = it->second.subs;
  // Compares the index too, because one stream may follow the same folder under two names.
  std::erase_if(subs, [&](const Subscriber& x) { return x.stream == &s && x.folder == folder; });
  if (subs.empty()) it->second.lingerUntil = now + opt_.linger;
}

void Hub::deliver(Stream& s, std::string_view text, Wakes& wakes) {
  if (s.ended_) return;
  // With a limit of 512, the 513th waiting event clears the buffer, and the new event is dropped
  // as well, since the rescan covers it.
  if (++s.queuedEvents_ > opt_.queued) {
    // Fallen behind: what waits is replaced by one rescan of everything it follows.
    s.out_.clear();
    s.queuedEvents_ = 0;
    std::vector<size_t> all;
    for (size_t i = 0; i < s.folders_.size(); i++)
      if (s.folders_[i].watch >= 0 || s.folders_[i].degraded) all.push_back(i);
    rescan(s, all, wakes);
    return;
  }
  bool wasEmpty = s.out_.empty();
  s.out_ += text;
  s.quietSince_ = now_();
  if (wasEmpty) wakes.push_back(s.wake_);
}

// Does not check the queue limit, so deliver can call it without recursion. Its id is not put in
// the history, but a client may still resume from it.
void Hub::rescan(Stream& s, const std::vector<size_t>& folders, Wakes& wakes) {
  std::string data = "{\"folders\":[";
  for (size_t k = 0; k < folders.size(); k++) {
    if (k) data += ',';
    appendFolder(data, s.folders_[folders[k]].root, s.folders_[folders[k]].path);
    data += '}';
  }
  data += "]}";
  bool wasEmpty = s.out_.empty();
  s.out_ += eventText(nextId_++, "rescan", data);
  s.queuedEvents_++;
  s.quietSince_ = now_();
  if (wasEmpty) wakes.push_back(s.wake_);
}

void Hub::remember(Past p) {
  history_.push_back(std::move(p));
  while (history_.size() > opt_.history) {
    // Once event 100 is dropped, a client whose last id is 100 can still be replayed from 101,
    // while one at 99 needs a rescan.
    lostThrough_ = std::max(lostThrough_, history_.front().id);
    history_.pop_front();
  }
}

// Subscribers share one id, but names are filtered for each, so a stream with every name hidden
// gets nothing. The history keeps the unfiltered names, also when a lingering watch has no
// subscriber, for a later Open to filter.
void Hub::flush(Watch& w, Wakes& wakes) {
  w.pending = false;
  const uint64_t id = nextId_++;
  std::vector<std::string> names(w.names.begin(), w.names.end());
  w.names.clear();
  const bool whole = std::exchange(w.whole, false);
  for (const Subscriber& sub : w.subs) {
    const Stream::Followed& f = sub.stream->folders_[sub.folder];
    if (auto data = changeData(f.root, f.path, whole, names, f.hides))
      deliver(*sub.stream, eventText(id, "change", *data), wakes);
  }
  remember({id, w.key, false, whole, std::move(names)});
}

void Hub::gone(int wd, Wakes& wakes) {
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  Watch& w = it->second;
  // Pending changes go out first, so their id is lower than that of the gone event.
  if (w.pending) flush(w, wakes);
  const uint64_t id = nextId_++;
  for (const Subscriber& sub : w.subs) {
    Stream::Followed& f = sub.stream->folders_[sub.folder];
    std::string data;
    appendFolder(data, f.root, f.path);
    data += '}';
    deliver(*sub.stream, eventText(id, "gone", data), wakes);
    // Cleared only after deliver: if the stream overflows there, the rescan that replaces the gone
    // event must still list this folder.
    f.watch = -1;
  }
  remember({id, w.key, true, false, {}});
  byKey_.erase(w.key);
  watches_.erase(it);
}

void Hub::lose(Wakes& wakes) {
  // Every folder may have changed unseen: every stream rereads what it follows, and no
  // reconnect may rely on the history before this point.
  lostThrough_ = nextId_ - 1;
  // The rescans below cover the pending changes, so sending those as well would be redundant.
  for (auto& [wd, w] : watches_) {
    w.pending = false;
    w.whole = false;
    w.names.clear();
  }
  for (Stream* s : streams_) {
    if (s->ended_) continue;
    std::vector<size_t> all;
    for (size_t i = 0; i < s->folders_.size(); i++)
      if (s->folders_[i].watch >= 0) all.push_back(i);
    if (!all.empty()) rescan(*s, all, wakes);
  }
}

void Hub::Feed(const std::vector<Raw>& raws) {
  const Clock::time_point now = now_();
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    for (const Raw& r : raws) {
      if (r.kind == Raw::Kind::Overflow) {
        lose(wakes);
        continue;
      }
      if (r.kind == Raw::Kind::Gone) {
        gone(r.watch, wakes);
        continue;
      }
      auto it = watches_.find(r.watch);
      // A notification can still be on its way after its watch was dropped.
      if (it == watches_.end()) continue;
      Watch& w = it->second;
      if (!w.pending) {
        w.pending = true;
        // first stays put until the flush while last moves with each change; Fire needs both.
        w.first = now;
      }
      w.last = now;
      if (r.name.empty()) {
        w.whole = true;
      } else if (!w.whole) {
        w.names.insert(r.name);
        // At the default of 256, the 257th distinct name turns the event into a whole-folder one,
        // which then absorbs later names.
        if (w.names.size() > opt_.maxNames) {
          w.whole = true;
          w.names.clear();
        }
      }
      if (w.whole) w.names.clear();
    }
  }
  runAll(wakes);
}

Clock::time_point Hub::Fire() {
  const Clock::time_point now = now_();
  Wakes wakes;
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      Watch& w = it->second;
      if (w.pending) {
        // With the defaults, a single change at 0 ms is due at 20 ms. Changes every 10 ms would
        // keep pushing that back, so the first change's limit sends them at 100 ms.
        auto due = std::min(w.first + opt_.maxDelay, w.last + opt_.window);
        if (due <= now) flush(w, wakes);
        else next = std::min(next, due);
      }
      // A pending change that is due has been flushed into the history by now, before the watch is
      // erased.
      if (w.subs.empty() && w.lingerUntil <= now) {
        source_.Remove(it->first);
        byKey_.erase(w.key);
        it = watches_.erase(it);
        continue;
      }
      if (w.subs.empty()) next = std::min(next, w.lingerUntil);
      ++it;
    }
    for (Stream* s : streams_) {
      if (s->ended_) continue;
      // nextHint_ stays at max for a stream with no degraded folder, so this never holds for it.
      if (s->nextHint_ <= now) {
        std::vector<size_t> degraded;
        for (size_t i = 0; i < s->folders_.size(); i++)
          if (s->folders_[i].degraded) degraded.push_back(i);
        rescan(*s, degraded, wakes);
        s->nextHint_ = now + opt_.degradedEvery;
      }
      // Comments due within a fifth of the interval go together, so that idle streams wake
      // the hub once for all of them rather than once each.
      if (s->quietSince_ + opt_.keepAlive <= now + opt_.keepAlive / 5) {
        // A line starting with a colon is a comment that clients ignore. At 25 s, it is sent after
        // 20 s of silence. It has no id and does not count towards the queue limit.
        bool wasEmpty = s->out_.empty();
        s->out_ += ":\n\n";
        s->quietSince_ = now;
        if (wasEmpty) wakes.push_back(s->wake_);
      }
      next = std::min({next, s->nextHint_, s->quietSince_ + opt_.keepAlive});
    }
  }
  runAll(wakes);
  return next;
}

base::Result<std::unique_ptr<Runner>> Runner::Start(std::unique_ptr<Source> source, Options options) {
  std::unique_ptr<Runner> r(new Runner());
  if (base::CloseOnExecPipe(r->wake_) != 0) return base::FailErrno("pipe");
  // Non-blocking, so that draining the pipe stops when it is empty and poke never waits on a full
  // one.
  for (int fd : r->wake_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto wall =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  r->source_ = std::move(source);
  r->hub_ = std::make_unique<Hub>(*r->source_, options, static_cast<uint64_t>(wall.count()));
  Runner* self = r.get();
  // Set before the thread starts and before any stream can open, because sooner_ is read without
  // the lock.
  r->hub_->OnSooner([self] { self->poke(); });
  r->thread_ = std::thread([self] { self->loop(); });
  return r;
}

Runner::~Runner() {
  // Set before the poke; the other way round, the loop could wake, see no stop and go back to
  // sleep.
  stop_ = true;
  poke();
  if (thread_.joinable()) thread_.join();
  // After the join, because the loop uses the hub, and while source_ still exists, because the
  // hub's destructor removes its watches from it.
  hub_.reset();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void Runner::poke() {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);  // a full pipe already wakes the loop
}

void Runner::loop() {
  std::vector<Raw> raws;
  Clock::time_point next = Clock::time_point::max();
  while (!stop_) {
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      // A deadline already past becomes 0, since a negative timeout would make poll wait without
      // end.
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
    }
    pollfd fds[2] = {{source_->Fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      base::Logf("change events: poll: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      // Drained before Fire, so a poke that arrives during Fire stays in the pipe and ends the
      // next poll at once.
      while (::read(wake_[0], buf, sizeof buf) > 0) {}
    }
    if (fds[0].revents & POLLIN) {
      raws.clear();
      source_->Take(raws);
      hub_->Feed(raws);
    }
    // Runs on every wake-up whatever its cause, because new changes, streams or lingering watches
    // all move the next deadline.
    next = hub_->Fire();
  }
}

}  // namespace watch
