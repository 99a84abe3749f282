#include "core/status.h"

#include "core/reply.h"
#include "core/trustedkeys.h"

namespace server {

namespace json = base::json;

void StatusArea::Register(Routes& routes) {
  routes.Add("GET", "/v1/status", Check::None, [this](auto& r, auto& w) { status(r, w); });
}

void StatusArea::status(http::Request&, http::Response& w) {
  auto d = cfg.Snapshot();
  json::object o;  // members in name order, as for a map
  o["helperId"] = d->HelperID;
  o["keys"] = !publicKeysOf(*d).empty();
  o["linked"] = !d->Links.empty();
  o["version"] = version;
  writeJSON(w, 200, o);
}

}  // namespace server
