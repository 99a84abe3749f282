// GET /v1/status: what any page on an allowed origin may learn without signing in (whether the
// helper runs, its id and version, whether it is linked and has the backend's keys).
#pragma once

#include <string>

#include "config/store.h"
#include "core/routes.h"

namespace server {

struct StatusDeps {
  const config::Store& cfg;
  const std::string& version;
};

class StatusArea {
 public:
  explicit StatusArea(const StatusDeps& deps) : cfg(deps.cfg), version(deps.version) {}
  void Register(Routes& routes);

 private:
  void status(http::Request& r, http::Response& w);

  const config::Store& cfg;
  const std::string& version;
};

}  // namespace server
