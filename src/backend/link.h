// Linking an account: the web page posts the backend's link token, which carries the link
// code the person typed. Wrong attempts are limited for the whole helper, so a code cannot be
// guessed by trying.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/timefmt.h"
#include "config/store.h"
#include "core/routes.h"
#include "core/wake.h"

namespace server {

struct LinkDeps {
  config::Store& cfg;
  const base::Clock& now;
  Wake& notify;  // woken when a link is added: its notices go out
};

class LinkArea {
 public:
  explicit LinkArea(const LinkDeps& deps) : cfg(deps.cfg), now(deps.now), notify(deps.notify) {}
  void Register(Routes& routes);

 private:
  void link(http::Request& r, http::Response& w);

  config::Store& cfg;
  const base::Clock& now;
  Wake& notify;
  // linkMu_ guards linkFailures_ and linkLockedTo_, and is held through a whole attempt, so
  // attempts are judged one after the other.
  std::mutex linkMu_;
  std::int64_t linkFailures_ = 0;
  base::Time linkLockedTo_{};
};

}  // namespace server
