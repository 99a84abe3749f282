#include "files/events.h"

#include <charconv>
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

  {
    std::lock_guard lock(mu_);
    if (open_[link.ID] >= setup_.streamsPerAccount) return fail(w, 429, kMsgTooManyStreams);
    open_[link.ID]++;
  }
  struct Counted {
    EventsArea& area;
    std::string id;
    ~Counted() {
      std::lock_guard lock(area.mu_);
      if (--area.open_[id] == 0) area.open_.erase(id);
    }
  } counted{*this, link.ID};

  watch::Hub* events = hub();
  if (!events) return fail(w, 503, "Vantry Connect cannot follow changes on this computer now");

  auto signal = std::make_shared<http::Signal>();
  std::shared_ptr<watch::Stream> stream = events->Open(folders, lastEventId(r), [signal] { signal->Notify(); });
  opened.clear();
  std::stop_callback stopping(stop_, [signal] { signal->Notify(); });
  struct Waking {
    EventsArea& area;
    http::Signal* signal;
    Waking(EventsArea& a, http::Signal* s) : area(a), signal(s) {
      std::lock_guard lock(area.mu_);
      area.waking_.insert(signal);
    }
    ~Waking() {
      std::lock_guard lock(area.mu_);
      area.waking_.erase(signal);
    }
  } waking(*this, signal.get());

  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (!w.Write(":\n\n") || !w.Flush()) return;  // the head and a first comment leave at once

  // The stream ends with the token it started with: the client reconnects with a fresh one.
  const std::int64_t expires = tokenExpiry(r);
  for (;;) {
    const std::int64_t left =
        expires - std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    if (left <= 0 || stop_.stop_requested() || !stillShared(link.ID, rootID)) return;
    bool ended = false;
    std::string text = stream->Take(ended);
    if (!text.empty()) {
      if (!w.Write(text)) return;  // the client left
      if (changed_ && (text.contains("\nevent: change\n") || text.contains("\nevent: rescan\n"))) changed_();
    }
    if (ended) return;
    if (w.Await(*signal, std::chrono::steady_clock::now() + std::chrono::seconds(left)) == http::Awoken::ClientGone)
      return;
  }
}

}  // namespace server
