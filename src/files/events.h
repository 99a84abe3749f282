// GET /v1/events: change events of folders in the caller's shared folders, as server-sent
// events, for as long as the client keeps the reply open. Each folder is found, pinned and
// refused exactly as a listing's; the events come from the kernel's notifications through one
// watch::Hub for the process (started with the first stream), which the streams of every
// account share.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "base/timefmt.h"
#include "core/routes.h"
#include "files/folders.h"
#include "http/signal.h"
#include "watch/hub.h"

namespace server {

// Streams one account may have open at once; the next is answered 429.
inline constexpr size_t kStreamsPerAccount = 8;
// Folders one stream may follow.
inline constexpr size_t kFoldersPerStream = 64;

inline constexpr std::string_view kMsgTooManyStreams =
    "Too many change streams are open for this account; close one and try again";
inline constexpr std::string_view kMsgTooManyFolders = "Follow at most 64 folders in one stream";

struct EventsDeps {
  FolderDeps folders;
  const base::Clock& now;
  const std::stop_token& stop;  // the service stops: every stream ends
  // Called when a stream tells of a change (the usage counts drop what they hold).
  std::function<void()> changed = {};
};

// Where the events come from: without a source the platform's own is opened with the first
// stream; tests give a fake one and settings of their own.
struct EventsSetup {
  std::function<base::Result<std::unique_ptr<watch::Source>>()> source = {};
  watch::Options options = {};
  size_t streamsPerAccount = kStreamsPerAccount;
};

class EventsArea : InFolders {
 public:
  explicit EventsArea(const EventsDeps& deps);
  ~EventsArea();
  void Register(Routes& routes);
  // Before serving.
  void Use(EventsSetup setup) { setup_ = std::move(setup); }
  // The settings changed (in this process): every stream looks again whether its account and
  // share are still there. Any thread; never waits for a stream.
  void SettingsChanged();

 private:
  class Body;
  void events(http::Request& r, http::Response& w);
  // The hub, started on first use; null (logged) when no source can be had.
  watch::Hub* hub();
  // Whether the caller's link and the stream's shared folder are still in the settings.
  bool stillShared(const std::string& linkID, const std::string& rootID) const;

  const base::Clock& now_;
  const std::stop_token& stop_;
  const std::function<void()> changed_;
  EventsSetup setup_;

  std::mutex mu_;
  std::unique_ptr<watch::Runner> runner_;
  bool noSource_ = false;               // a source could not be opened: said once
  std::map<std::string, size_t> open_;  // streams open per link
  std::set<http::Signal*> waking_;      // the open streams' signals
};

}  // namespace server
