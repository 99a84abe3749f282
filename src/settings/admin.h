// The settings page and its routes: the page itself (page.cpp), its state and actions under
// /admin/ (admin.cpp), the folder browser (browse.cpp), and the hand-over routes another start
// of the program uses (enter, show, quit).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/update.h"
#include "base/timefmt.h"
#include "config/store.h"
#include "core/access.h"
#include "core/routes.h"
#include "core/wake.h"
#include "files/usage.h"

namespace server {

// The start-with-the-computer switch (a launch agent on macOS). Optional: without one the
// settings page shows the switch off and disabled.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual base::Status Disable() = 0;
  virtual base::Status Enable() = 0;
  virtual base::Result<bool> Enabled() = 0;
};

struct Place {
  std::string name;
  std::string path;
};

struct AdminDeps {
  config::Store& cfg;
  const std::string& version;
  const base::Clock& now;
  const Access& access;
  Usage& usage;                             // the size of one share
  Wake& notify;                             // woken when a change leaves notices to send
  const std::atomic<std::int32_t>& online;  // the connection state the page shows
  const LatestUpdate& updates;
};

// The settings routes. The setters are for start-up, before serving.
class AdminArea {
 public:
  explicit AdminArea(const AdminDeps& deps)
      : cfg(deps.cfg),
        version(deps.version),
        now(deps.now),
        access_(deps.access),
        usage_(deps.usage),
        notify(deps.notify),
        online(deps.online),
        updates_(deps.updates) {}
  void Register(Routes& routes);

  void SetShow(std::function<base::Status()> show) { show_ = std::move(show); }
  void SetQuit(std::function<void()> quit) { quit_ = std::move(quit); }
  void SetDevice(std::string device) { device_ = std::move(device); }
  void SetAutostart(std::shared_ptr<Autostart> autostart) { autostart_ = std::move(autostart); }
  void SetPlaces(std::vector<Place> places) { places_ = std::move(places); }

 private:
  // page.cpp
  void page(http::Request& r, http::Response& w);
  // The answer to a settings address whose entry key was used or has expired: the plain page
  // in the person's language, saying so and how to open the settings again (status 403).
  void entryRefused(http::Response& w);
  // The page in one of its forms: full (the settings cookie), plain, or the refused entry.
  enum class PageForm { Full, Plain, EntryRefused };
  void renderPage(http::Response& w, PageForm form);
  // admin.cpp
  void adminShow(http::Request& r, http::Response& w);
  void adminQuit(http::Request& r, http::Response& w);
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

  config::Store& cfg;
  const std::string& version;
  const base::Clock& now;
  const Access& access_;
  Usage& usage_;
  Wake& notify;
  const std::atomic<std::int32_t>& online;
  const LatestUpdate& updates_;
  std::shared_ptr<Autostart> autostart_;
  std::function<base::Status()> show_;
  std::function<void()> quit_;
  std::string device_;
  // The folder browser's starting places, set by platforms that grant access to chosen
  // folders only; without them the default places are used.
  std::vector<Place> places_;
};

}  // namespace server
