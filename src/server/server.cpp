#include "server/server.h"

#include "http/router.h"
#include "server/page.h"
#include "server/reply.h"

namespace server {

namespace json = base::json;

Server::Server(config::Store& store, std::string ver, int boundPort)
    : cfg(store), version(std::move(ver)), now(base::Now), port(boundPort), internetUp(internetReachable),
      mime_(http::MimeTable::Load()) {}

std::vector<auth::PublicKey> Server::publicKeys() const { return publicKeysOf(*cfg.Snapshot()); }

std::vector<auth::PublicKey> Server::publicKeysOf(const config::Data& d) {
  std::vector<auth::PublicKey> keys;
  for (const auto& text : d.PublicKeys)
    if (auto k = auth::ParsePublicKey(text)) keys.push_back(*k);
  return keys;
}

void Server::status(http::Request&, http::Response& w) {
  auto d = cfg.Snapshot();
  json::object o;  // members in name order, as for a map
  o["helperId"] = d->HelperID;
  o["keys"] = !publicKeysOf(*d).empty();
  o["linked"] = !d->Links.empty();
  o["version"] = version;
  writeJSON(w, 200, o);
}

http::Handler Server::Handler() {
  auto bind = [this](void (Server::*h)(http::Request&, http::Response&)) {
    return [this, h](http::Request& r, http::Response& w) { (this->*h)(r, w); };
  };
  http::Router files;
  files.Handle("GET", "/v1/roots", bind(&Server::roots));
  files.Handle("GET", "/v1/list", bind(&Server::list));
  files.Handle("GET", "/v1/stat", bind(&Server::stat));
  files.Handle("GET", "/v1/file", bind(&Server::readFile));
  files.Handle("PUT", "/v1/file", bind(&Server::writeFile));
  files.Handle("POST", "/v1/folder", bind(&Server::createFolder));
  files.Handle("POST", "/v1/rename", bind(&Server::rename));
  files.Handle("POST", "/v1/move", bind(&Server::move));
  files.Handle("POST", "/v1/copy", bind(&Server::copy));
  files.Handle("POST", "/v1/delete", bind(&Server::remove));
  files.Handle("GET", "/v1/recycle", bind(&Server::recycleList));
  files.Handle("POST", "/v1/recycle/restore", bind(&Server::recycleRestore));
  files.Handle("POST", "/v1/recycle/purge", bind(&Server::recyclePurge));
  files.Handle("GET", "/v1/search", bind(&Server::search));
  files.Handle("GET", "/v1/usage", bind(&Server::usage));

  (void)PageTemplate();  // a page that does not parse stops the program here, at start

  http::Router outer;
  outer.Handle("GET", "/", bind(&Server::page));
  outer.Handle("GET", "/v1/status", bind(&Server::status));
  outer.Handle("POST", "/v1/link", bind(&Server::link));
  outer.Handle("GET", "/admin/enter", bind(&Server::enter));
  outer.Handle("POST", "/admin/show", bind(&Server::adminShow));
  outer.Handle("POST", "/admin/quit", bind(&Server::adminQuit));
  auto admin = [&](const char* method, const char* path, void (Server::*h)(http::Request&, http::Response&)) {
    outer.Handle(method, path, adminOnly(bind(h)));
  };
  admin("GET", "/admin/state", &Server::adminState);
  admin("GET", "/admin/size", &Server::adminSize);
  admin("GET", "/admin/browse", &Server::browse);
  admin("POST", "/admin/roots", &Server::adminAddRoot);
  admin("POST", "/admin/roots/remove", &Server::adminRemoveRoot);
  admin("POST", "/admin/unlink", &Server::adminUnlink);
  admin("POST", "/admin/code", &Server::adminNewCode);
  admin("POST", "/admin/lang", &Server::adminLang);
  admin("POST", "/admin/autostart", &Server::adminAutostart);
  http::Handler fileRoutes = authorized(files);
  for (const char* path : {"/v1/roots", "/v1/list", "/v1/stat", "/v1/file", "/v1/folder", "/v1/rename", "/v1/move",
                           "/v1/copy", "/v1/delete", "/v1/recycle", "/v1/recycle/", "/v1/search", "/v1/usage"})
    outer.Handle("", path, fileRoutes);
  return guard(outer);
}

}  // namespace server
