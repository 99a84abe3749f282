// The local HTTP service: the one record every handler and background task works on, the
// route table, and the guard and access checks around it. Handlers of each area live in a
// file of their own (files, link, keys, notices, ...).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "auth/key.h"
#include "base/timefmt.h"
#include "config/store.h"
#include "http/client.h"
#include "http/message.h"
#include "http/mime.h"
#include "server/conflict.h"
#include "server/entry.h"
#include "server/recycle.h"
#include "server/resolved.h"
#include "server/usage.h"
#include "server/wake.h"

namespace server {

// Connection states of `online`.
inline constexpr int kStateUnknown = -1, kStateOffline = 0, kStateOnline = 1, kStateServerDown = 2;

// The start-with-the-computer switch (a launch agent on macOS). Optional: without one the
// settings page shows the switch off and disabled.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual base::Status Disable() = 0;
  virtual base::Status Enable() = 0;
  virtual base::Result<bool> Enabled() = 0;
};

// The newest version the update check found: what the settings page offers to download.
// Never changed once stored; a newer check replaces it whole.
struct UpdateInfo {
  std::string version;
  std::string url;
};

struct Place {
  std::string name;
  std::string path;
};

class Server {
 public:
  // New: the system clock, the internet probe of internetReachable, state unknown.
  Server(config::Store& cfg, std::string version, int port);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetShow(std::function<void()> show) { show_ = std::move(show); }
  void SetQuit(std::function<void()> quit) { quit_ = std::move(quit); }
  void SetDevice(std::string device) { device_ = std::move(device); }
  void SetAutostart(std::shared_ptr<Autostart> autostart) { autostart_ = std::move(autostart); }
  // The folder browser's starting places, set by platforms that grant access to chosen folders
  // only; without them the default places are used.
  void SetPlaces(std::vector<Place> places) { places_ = std::move(places); }

  // The whole service: the outer routes wrapped in the guard.
  http::Handler Handler();
  // The hand-over address of the settings page, secret included.
  std::string AdminURL() const;
  // The backend's keys from the settings that decode; the others are skipped.
  std::vector<auth::PublicKey> publicKeys() const;
  // The usable keys of one settings record (a snapshot the caller already holds).
  static std::vector<auth::PublicKey> publicKeysOf(const config::Data& d);

  // Background tasks; each returns as soon as stop is requested.
  void RefreshKeys(std::stop_token stop);
  void RunNotices(std::stop_token stop);
  // The update check (update.h): a check at once, then one every 12 hours; each success
  // replaces what update() gives, a failure keeps it.
  void CheckUpdates(std::stop_token stop, std::string manifestURL, std::string platform);

  // Fields the service's parts share. `now` and `internetUp` are set before serving (tests
  // replace them) and never change afterwards.
  config::Store& cfg;
  const std::string version;
  base::Clock now;
  const std::int64_t port;
  std::function<bool()> internetUp;
  // Requested when the service stops: long walks (search, usage) end at once.
  std::stop_token stop;
  Wake notify;
  std::atomic<std::int32_t> online{kStateUnknown};

  // The newest version known to the update check, or none (also while no check runs).
  std::shared_ptr<const UpdateInfo> update() const {
    std::lock_guard lock(updates_.mu);
    return updates_.latest;
  }
  // Counts the files, folders and bytes below folder (an absolute path, a link to a folder
  // followed) within budget on the service's clock: folders and regular files only, hidden
  // names at its top skipped, nothing below it followed. A folder that cannot be opened
  // counts zero, complete.
  Counted count(std::string_view folder, std::chrono::nanoseconds budget);

  // Puts a wake-up for the notice task if none is waiting; never waits.
  void wakeNotices() { notify.Send(); }
  // Records how the last exchange with the backend went: online when it answered, otherwise
  // server-down or offline as internetUp says (the probe runs on the caller's thread).
  void SetOnline(bool answered);

 private:
  friend struct ServerTestAccess;
  // guard.cpp
  http::Handler guard(http::Handler next);
  std::string itoaPort() const { return std::to_string(port); }
  std::string ownOrigin() const { return "http://127.0.0.1:" + itoaPort(); }
  bool ownHost(std::string_view host) const;
  bool isOwnOrigin(std::string_view origin) const;
  bool allowedOrigin(std::string_view origin) const;
  // access.cpp
  http::Handler authorized(http::Handler next);
  http::Handler adminOnly(http::Handler next);
  bool isAdmin(const http::Request& r) const;
  bool fromThisPC(http::Response& w, const http::Request& r) const;
  void enter(http::Request& r, http::Response& w);
  void adminShow(http::Request& r, http::Response& w);
  void adminQuit(http::Request& r, http::Response& w);
  void dropUsage();
  // server.cpp
  void status(http::Request& r, http::Response& w);
  // link.cpp
  void link(http::Request& r, http::Response& w);
  // notices.cpp
  void sendNotices(std::stop_token stop, const http::Client& client);
  bool sendNotice(std::stop_token stop, const http::Client& client, std::string_view apiBase,
                  std::string_view helperID, std::string_view kind, std::string_view linkID,
                  std::string_view secret, std::string_view rootID);
  // page.cpp
  void page(http::Request& r, http::Response& w);
  // admin.cpp
  void adminState(http::Request& r, http::Response& w);
  void adminSize(http::Request& r, http::Response& w);
  void adminAddRoot(http::Request& r, http::Response& w);
  void adminRemoveRoot(http::Request& r, http::Response& w);
  void adminUnlink(http::Request& r, http::Response& w);
  void adminNewCode(http::Request& r, http::Response& w);
  void adminLang(http::Request& r, http::Response& w);
  void adminAutostart(http::Request& r, http::Response& w);
  // browse.cpp
  void browse(http::Request& r, http::Response& w);
  // The configured places when there are any, else the default ones.
  std::vector<Place> startPlaces() const;
  // Whether path is a configured place (cleaned, letter case ignored).
  bool isPlace(std::string_view path) const;
  // files.cpp
  void roots(http::Request& r, http::Response& w);
  void list(http::Request& r, http::Response& w);
  void stat(http::Request& r, http::Response& w);
  void readFile(http::Request& r, http::Response& w);
  // search.cpp
  void search(http::Request& r, http::Response& w);
  void usage(http::Request& r, http::Response& w);
  // count of the shared folder id at path, shared by concurrent callers and kept
  // kUsageCacheLife once complete.
  Counted countCached(std::string_view id, std::string_view path);
  // The caller's shared folder with that id; none when there is none or another link owns it.
  std::optional<config::Root> rootFor(const http::Request& r, std::string_view id) const;
  // rootFor (errNoRoot when none), the containment check of rel (canonical or not) on the
  // disk as it is now (ErrOutside, NotFound, ...), then the shared folder opened for pinned
  // access.
  base::Result<Resolved> resolve(const http::Request& r, std::string_view id, std::string_view rel) const;
  // write.cpp
  void writeFile(http::Request& r, http::Response& w);
  void createFolder(http::Request& r, http::Response& w);
  void rename(http::Request& r, http::Response& w);
  // transfer.cpp
  void move(http::Request& r, http::Response& w);
  void copy(http::Request& r, http::Response& w);
  void transfer(http::Request& r, http::Response& w, bool moving);
  // recycle.cpp
  void remove(http::Request& r, http::Response& w);
  void recycleList(http::Request& r, http::Response& w);
  void recycleRestore(http::Request& r, http::Response& w);
  void recyclePurge(http::Request& r, http::Response& w);
  // An item a delete may take: in the caller's shared folder, not the folder itself nor in
  // its bin, and there (examined following links).
  struct Deletable {
    Resolved at;
    paths::Info info;
  };
  base::Result<Deletable> deletable(const http::Request& r, std::string_view rootID, std::string_view item) const;
  // Moves the record's item from the bin back to its former folder (made again when missing)
  // under mode; its Entry there, or none when it cannot be examined afterwards.
  base::Result<std::optional<Entry>> restoreOne(const http::Request& r, const Resolved& top, const paths::Dir& bin,
                                                const recycled& rec, Conflict mode);

  std::mutex linkMu_;
  std::int64_t linkFailures_ = 0;
  base::Time linkLockedTo_{};
  // recycleMu: every change of every bin, for its whole run; a listing only while it reads.
  std::mutex recycleMu_;
  std::shared_ptr<Autostart> autostart_;
  std::function<void()> show_;
  std::vector<Place> places_;
  std::string device_;
  std::function<void()> quit_;
  // usageMu_ guards counts_ and every entry's at and finished.
  std::mutex usageMu_;
  std::map<std::string, std::shared_ptr<UsageEntry>, std::less<>> counts_;
  // Told "walk" when countCached starts a count and "wait" when it waits for another's;
  // tests use it to count walks and to hold one while another request arrives.
  std::function<void(std::string_view)> usageHook_;
  // `updates`: mu guards latest, which the update check replaces whole.
  struct {
    mutable std::mutex mu;
    std::shared_ptr<const UpdateInfo> latest;
  } updates_;
  const http::MimeTable mime_;
  // The waits of the background tasks (keys.cpp, notices.cpp). keysPause_ waits up to a
  // duration or until stop and says whether stop came; noticesIdle_ waits for a wake-up, the
  // next tick or stop and says whether another pass is due. Tests replace them.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> keysPause_;
  std::function<bool(std::stop_token, std::chrono::steady_clock::time_point)> noticesIdle_;
  // The wait between update checks (update.cpp), with keysPause_'s meaning.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> updatesPause_;
};

// The caller's link that authorized attached, or none when the request did not pass it.
config::Link linkOf(const http::Request& r);

// Whether a TCP connection to one of the probe addresses succeeds within a short time.
// Addresses come from VANTRY_INTERNET_PROBES (comma-separated host:port, empty turns the probe
// off) when it is set, else the two public resolvers.
bool internetReachable();

}  // namespace server
