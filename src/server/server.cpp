#include "server/server.h"

namespace server {

Server::Server(config::Store& store, std::string ver, int boundPort)
    : cfg(store),
      version(std::move(ver)),
      now(base::Now),
      port(boundPort),
      internetUp(internetReachable),
      mime_(http::MimeTable::Load()),
      usage_(UsageDeps{now, stop}),
      access_(AccessDeps{cfg, now, port, usage_}),
      status_(StatusDeps{cfg, version}),
      link_(LinkDeps{cfg, now, notify}),
      files_(FolderDeps{cfg, mime_}),
      writing_(FolderDeps{cfg, mime_}),
      recycle_(RecycleDeps{{cfg, mime_}, now}),
      search_(SearchDeps{{cfg, mime_}, now, stop, usage_}),
      admin_(AdminDeps{cfg, version, now, access_, usage_, notify, online, updates_}) {}

http::Handler Server::Handler() {
  Routes routes;
  status_.Register(routes);
  link_.Register(routes);
  files_.Register(routes);
  writing_.Register(routes);
  recycle_.Register(routes);
  search_.Register(routes);
  admin_.Register(routes);
  return routes.Build(access_);
}

}  // namespace server
