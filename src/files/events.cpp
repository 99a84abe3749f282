#include "files/events.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/log.h"
#include "core/access.h"
#include "core/reply.h"
#include "http/signal.h"
#include "paths/pinned.h"

namespace server {
namespace {

// The client's Last-Event-ID when it is an event id of ours (digits only).
std::optional<uint64_t> lastEventId(const http::Request& r) {
  std::string_view v = r.headers.Get("Last-Event-ID");
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return id;
}

}  // namespace

EventsArea::EventsArea(const EventsDeps& deps)
    : InFolders(deps.folders), now_(deps.now), stop_(deps.stop), changed_(deps.changed) {}

EventsArea::~EventsArea() = default;

void EventsArea::SettingsChanged() {
  std::lock_guard lock(mu_);
  for (http::Signal* s : waking_) s->Notify();
}

void EventsArea::Register(Routes& routes) {
  routes.Add("GET", "/v1/events", Check::Token, [this](auto& r, auto& w) { events(r, w); });
}

watch::Hub* EventsArea::hub() {
  std::lock_guard lock(mu_);
  if (runner_) return &runner_->Events();
  // A source that could not be had (out of descriptors, say) is asked for again by the next
  // stream; the failure is said once.
  auto source = setup_.source ? setup_.source() : watch::OpenSource();
  base::Result<std::unique_ptr<watch::Runner>> runner =
      source ? watch::Runner::Start(std::move(*source), setup_.options) : std::unexpected(source.error());
  if (!runner) {
    if (!std::exchange(noSource_, true))
      base::Logf("change events: no notifications of folders can be had: {}", runner.error().text);
    return nullptr;
  }
  runner_ = std::move(*runner);
  return &runner_->Events();
}

bool EventsArea::stillShared(const std::string& linkID, const std::string& rootID) const {
  auto d = cfg.Snapshot();
  bool linked = false;
  for (const auto& l : d->Links) linked = linked || l.ID == linkID;
  auto root = cfg.Root(rootID);
  return linked && root && root->LinkID == linkID;
}

namespace {

// Wakes a stream's body (the hub has something for it, the service stops).
struct Notify {
  std::shared_ptr<http::Signal> signal;
  void operator()() const { signal->Notify(); }
};

}  // namespace

// One open stream's body: whatever the hub has for it, sent each time it wakes, until one of
// its ends. It holds the account's place among its streams for as long as it lives.
class EventsArea::Body final : public http::BodySource {
 public:
  Body(EventsArea& area, std::string linkID, std::string rootID, std::int64_t expires)
      : area_(area), link_(std::move(linkID)), root_(std::move(rootID)), expires_(expires) {
    std::lock_guard lock(area_.mu_);
    size_t& open = area_.open_[link_];
    if (open >= area_.setup_.streamsPerAccount) {
      if (open == 0) area_.open_.erase(link_);
      return;
    }
    open++;
    area_.waking_.insert(signal_.get());
    counted_ = true;
  }

  ~Body() override {
    signal_->OnNotify({});  // an engine's wake-up not made holds the connection
    stopping_.reset();
    stream_.reset();
    if (!counted_) return;
    std::lock_guard lock(area_.mu_);
    area_.waking_.erase(signal_.get());
    if (--area_.open_[link_] == 0) area_.open_.erase(link_);
  }

  // False when the account has all the streams it may have open.
  bool Counted() const { return counted_; }

  void Follow(watch::Hub& hub, const std::vector<watch::Folder>& folders, std::optional<uint64_t> lastId) {
    stream_ = hub.Open(folders, lastId, Notify{signal_});
    stopping_.emplace(area_.stop_, Notify{signal_});
  }

  base::Result<http::BodyPiece> Next() override {
    signal_->TakePending();  // whatever woke the body is taken below
    if (ended_) return http::BodyPiece{};
    // The stream ends with the token it started with (the client reconnects with a fresh one),
    // with the service, or once the account or the share has gone.
    const std::int64_t left =
        expires_ - std::chrono::duration_cast<std::chrono::seconds>(area_.now_().time_since_epoch()).count();
    if (left <= 0 || area_.stop_.stop_requested() || !area_.stillShared(link_, root_)) return http::BodyPiece{};
    text_ = stream_->Take(ended_);
    if (!text_.empty()) {
      if (area_.changed_ && (text_.contains("\nevent: change\n") || text_.contains("\nevent: rescan\n")))
        area_.changed_();
      return http::BodyPiece{.kind = http::BodyPiece::Kind::Bytes, .bytes = text_};
    }
    if (ended_) return http::BodyPiece{};
    std::string().swap(text_);  // sent: a stream that waits keeps no buffer
    return http::BodyPiece{.kind = http::BodyPiece::Kind::Later,
                           .until = std::chrono::steady_clock::now() + std::chrono::seconds(left)};
  }

  void Ready(std::function<void()> wake) override { signal_->OnNotify(std::move(wake)); }

 private:
  EventsArea& area_;
  const std::string link_, root_;
  const std::int64_t expires_;
  const std::shared_ptr<http::Signal> signal_ = std::make_shared<http::Signal>();
  bool counted_ = false;
  std::shared_ptr<watch::Stream> stream_;
  std::optional<std::stop_callback<Notify>> stopping_;
  std::string text_;  // the piece handed out last
  bool ended_ = false;
};

void EventsArea::events(http::Request& r, http::Response& w) {
  const files::Caller caller = CallerOf(r);
  const config::Link& link = caller.link;
  const std::string rootID = r.Query("root");
  std::vector<std::string> rels = r.QueryAll("path");
  if (rels.empty()) rels.emplace_back();
  if (rels.size() > kFoldersPerStream) return fail(w, 400, kMsgTooManyFolders);

  // Each folder exactly as a listing finds it, held open until the stream has its watch. A
  // folder that holds one of the helper's own folders further down stays held, so that the
  // names of those in it can be told; no other stays open, since an open folder that is
  // removed tells its watch so only once the last descriptor of it is closed.
  std::vector<std::shared_ptr<const paths::Dir>> opened;
  std::vector<watch::Folder> folders;
  for (const std::string& raw : rels) {
    auto rel = paths::cleanRel(raw);
    if (!rel) return failErr(w, rel.error());
    auto at = resolve(caller, rootID, *rel);
    if (!at) return failErr(w, at.error());
    auto dir = paths::OpenDir(at->open, at->rel);
    if (!dir) return failErr(w, dir.error());
    auto held = std::make_shared<const paths::Dir>(std::move(*dir));
    const bool top = at->rel.empty();
    std::shared_ptr<const paths::Dir> guard;
    if (held->Keeps() && held->Keeps()->Above(held->FdNum())) guard = held;
    auto hides = [guard, top](std::string_view name) {
      if (paths::IsTempName(name) || (top && paths::IsHiddenName(name))) return true;
      if (!guard) return false;
      auto ok = guard->Guard(name);
      return !ok && ok.error().Is(base::ErrKind::NotFound);
    };
    folders.push_back({at->root.ID, at->rel, held->FdNum(), std::move(hides)});
    opened.push_back(std::move(held));
  }

  auto body = std::make_unique<Body>(*this, link.ID, rootID, tokenExpiry(r));
  if (!body->Counted()) return fail(w, 429, kMsgTooManyStreams);
  watch::Hub* events = hub();
  if (!events) return fail(w, 503, "Vantry Connect cannot follow changes on this computer now");
  body->Follow(*events, folders, lastEventId(r));
  opened.clear();

  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (!w.Write(":\n\n") || !w.Flush()) return;  // the head and a first comment leave at once
  // The engine sends the rest whenever the stream wakes; meanwhile it holds no task for it.
  w.SendLater(std::move(body));
}

}  // namespace server
