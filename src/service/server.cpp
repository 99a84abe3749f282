#include "service/server.h"

#include "base/log.h"
#include "paths/paths.h"
#include "paths/pinned.h"

namespace server {

Server::Server(config::Store& store, std::string ver, int boundPort)
    : cfg(store),
      version(std::move(ver)),
      now(base::Now),
      port(boundPort),
      internetUp(internetReachable),
      keys_(KeysTaskDeps{cfg, Connection{online, internetUp}}),
      notices_(NoticesDeps{cfg, Connection{online, internetUp}, notify}),
      updateCheck_(UpdateTaskDeps{version, updates_}),
      mime_(http::MimeTable::Load()),
      usage_(UsageDeps{now, stop, ownState_}),
      sweep_(now()),
      entryKeys_(std::make_shared<EntryKeys>()),
      access_(AccessDeps{cfg, now, port, [this] { usage_.dropUsage(); }, *entryKeys_}),
      status_(StatusDeps{cfg, version}),
      link_(LinkDeps{cfg, now, notify}),
      files_(FolderDeps{cfg, mime_, ownState_}),
      writing_(FolderDeps{cfg, mime_, ownState_, &sweep_, &stop}),
      uploads_(UploadDeps{{cfg, mime_, ownState_, &sweep_, &stop}, now}),
      recycle_(RecycleDeps{{cfg, mime_, ownState_, &sweep_, &stop}, now}),
      search_(SearchDeps{{cfg, mime_, ownState_}, now, stop, usage_}),
      thumbnails_(FolderDeps{cfg, mime_, ownState_}),
      events_(EventsDeps{{cfg, mime_, ownState_}, now, stop, [this] { usage_.dropUsage(); }}),
      admin_(AdminDeps{cfg, version, now, access_, usage_, notify, online, updates_}) {
  // The settings folder exists once the store is open; the settings file, its lock and its
  // temporary files all lie in it.
  if (auto kept = ownState_.Add(paths::DirName(cfg.Path())); !kept) {
    base::Fatal("settings folder: " + kept.error().text);
  }
  // A save that makes the settings folder anew (a person removed it) keeps the new one out too.
  cfg.OnFolder([this](std::string_view folder) { ownState_.Renew(folder); });
  // A change stream ends at once when its account or share goes.
  cfg.OnSaved([this] { events_.SettingsChanged(); });
}

Server::~Server() {
  cfg.OnFolder(nullptr);
  cfg.OnSaved(nullptr);
}

std::function<std::string()> Server::WindowURLs() const {
  return [keys = entryKeys_, origin = access_.ownOrigin(), clock = now] {
    return origin + "/admin/enter?k=" + keys->Make(clock());
  };
}

void Server::SweepShared() {
  // Uploads first: one whose placing a kill cut short may have its bytes under a temporary name
  // beside its destination, which the sweep of stale temporary names would take.
  uploads_.KeepPlacing();
  uploads_.SweepExpired();
  for (const auto& root : cfg.Get().Roots) {
    auto open = paths::Root::Open(root.Path, &ownState_);
    if (!open) continue;
    if (auto top = paths::OpenDir(*open, "")) sweep_.Once(*top);
  }
}

base::Status Server::KeepOwnFolder(std::string_view folder) { return ownState_.Add(folder); }

http::Handler Server::Handler() {
  Routes routes;
  status_.Register(routes);
  link_.Register(routes);
  files_.Register(routes);
  writing_.Register(routes);
  uploads_.Register(routes);
  recycle_.Register(routes);
  search_.Register(routes);
  thumbnails_.Register(routes);
  events_.Register(routes);
  admin_.Register(routes);
  return routes.Build(access_);
}

}  // namespace server
