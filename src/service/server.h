// The local HTTP service: the record every area and background task shares (settings store,
// clock, keys, connection state), and the composition of the areas, each with its own routes
// (status, link, files, writing, recycle bin, search and usage, settings page). The
// background tasks (keys, notices, update) live in files of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/keys.h"
#include "backend/link.h"
#include "backend/notices.h"
#include "backend/update.h"
#include "base/timefmt.h"
#include "config/store.h"
#include "core/access.h"
#include "core/status.h"
#include "core/wake.h"
#include "files/events.h"
#include "files/files.h"
#include "files/recycle.h"
#include "files/search.h"
#include "files/thumbnail.h"
#include "files/uploads.h"
#include "files/usage.h"
#include "files/write.h"
#include "http/client.h"
#include "http/message.h"
#include "http/mime.h"
#include "paths/keepout.h"
#include "settings/admin.h"

namespace server {

class Server {
 public:
  // New: the system clock, the internet probe of internetReachable, state unknown.
  Server(config::Store& cfg, std::string version, int port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetShow(std::function<base::Status()> show) { admin_.SetShow(std::move(show)); }
  void SetQuit(std::function<void()> quit) { admin_.SetQuit(std::move(quit)); }
  void SetDevice(std::string device) { admin_.SetDevice(std::move(device)); }
  void SetAutostart(std::shared_ptr<Autostart> autostart) { admin_.SetAutostart(std::move(autostart)); }
  // The folder browser's starting places, set by platforms that grant access to chosen folders
  // only; without them the default places are used.
  void SetPlaces(std::vector<Place> places) { admin_.SetPlaces(std::move(places)); }
  // Adds a folder the helper keeps (its cache) to its own state, which no file route reaches;
  // the settings folder is there from the start. Before serving.
  base::Status KeepOwnFolder(std::string_view folder);
  // The helper's own folders, for the parts that make one of them again (the thumbnail cache).
  paths::KeepOut& OwnState() { return ownState_; }
  // The decoder processes and the thumbnail cache of GET /v1/thumbnail. Before serving.
  void SetThumbnails(std::shared_ptr<thumbs::Pool> pool, std::shared_ptr<const thumbs::Cache> cache) {
    thumbnails_.Use(std::move(pool), std::move(cache));
  }

  // Where GET /v1/events takes its notifications from (tests: a fake source). Before serving.
  void SetEvents(EventsSetup setup) { events_.Use(std::move(setup)); }
  // The whole service: every area's routes behind their checks, all behind the guard.
  http::Handler Handler();
  // Who each request acts for, for the engine's worker pool (Access::admission).
  http::Admit Admit() const {
    return [this](const http::Request& r) { return access_.admission(r); };
  }
  // The settings page's entry address with a new one-time entry key.
  std::string AdminURL() const { return access_.AdminURL(); }
  // Makes such addresses, each with a key of its own; it holds what it needs, so a window task
  // may call it after the service is gone (the key then opens nothing).
  std::function<std::string()> WindowURLs() const;

  // Background tasks; each returns as soon as stop is requested.
  void RefreshKeys(std::stop_token stop) { keys_.Run(stop); }
  void RunNotices(std::stop_token stop) { notices_.Run(stop); }
  // What a helper killed part-way left at the top of each shared folder (temporary names older
  // than this service, see StaleSweep) goes, and so do expired uploads; the start of serving
  // runs it once.
  void SweepShared();
  // Run before serving, at once: see UploadsArea::KeepPlacing.
  void KeepPlacing() const { uploads_.KeepPlacing(); }
  // The update check (update.h): a check at once, then one every 12 hours; each success
  // replaces what update() gives, a failure keeps it.
  void CheckUpdates(std::stop_token stop, std::string manifestURL, std::string platform) {
    updateCheck_.Run(stop, std::move(manifestURL), std::move(platform));
  }

  // Fields the service's parts share. `now` and `internetUp` are set before serving (tests
  // replace them) and never change afterwards.
  config::Store& cfg;
  const std::string version;
  base::Clock now;
  const std::int64_t port;
  std::function<bool()> internetUp;
  // Requested when the service stops: long walks (search, usage) end at once, and copies,
  // moves across volumes and removals of the file routes at their next step.
  std::stop_token stop;
  Wake notify;
  std::atomic<std::int32_t> online{kStateUnknown};

  // The newest version known to the update check, or none (also while no check runs).
  std::shared_ptr<const UpdateInfo> update() const { return updates_.Get(); }

  // Puts a wake-up for the notice task if none is waiting; never waits.
  void wakeNotices() { notify.Send(); }

 private:
  friend struct ServerTestAccess;
  LatestUpdate updates_;
  // The background tasks, each with the few fields above it uses.
  KeysTask keys_;
  NoticesTask notices_;
  UpdateTask updateCheck_;
  // The helper's own folders, known by identity (see paths::KeepOut).
  paths::KeepOut ownState_;

  // The shared units and the areas, built on the fields above (declared after them, so
  // built after them).
  const http::MimeTable mime_;
  Usage usage_;
  StaleSweep sweep_;
  std::shared_ptr<EntryKeys> entryKeys_;
  Access access_;
  StatusArea status_;
  LinkArea link_;
  FilesArea files_;
  WritingArea writing_;
  UploadsArea uploads_;
  RecycleArea recycle_;
  SearchArea search_;
  ThumbnailArea thumbnails_;
  EventsArea events_;
  AdminArea admin_;
};

// Whether a TCP connection to one of the probe addresses succeeds within a short time.
// Addresses come from VANTRY_INTERNET_PROBES (comma-separated host:port, empty turns the probe
// off) when it is set, else the two public resolvers.
bool internetReachable();

}  // namespace server
