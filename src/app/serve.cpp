#include "app/serve.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/oneshot.h"
#include "app/runcontext.h"
#include "app/starter.h"
#include "app/window.h"
#include "backend/update.h"
#include "base/log.h"
#include "config/dirs.h"
#include "desktop/browser.h"
#include "desktop/exe.h"
#include "http/listener.h"
#include "http/server.h"
#include "paths/paths.h"
#include "service/server.h"

namespace app {

namespace {

// How long after the listener opened the settings window comes up at start.
constexpr std::chrono::milliseconds kWindowDelay{300};
// The ports a settings file may name; Listen then tries that port and the ones after it.
constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65535;
// The cache folders the helper makes: the owner's only.
constexpr mode_t kCacheMode = 0700;
// The decoder program's name, beside the helper's own executable.
constexpr std::string_view kDecoderProgram = "vantry-thumbnailer";

// The helper's cache folder (the settings window's browser profile, with its cookies) is its own
// state as much as the settings folder: made now, so that it has an identity to keep out of
// every file route. Without a cache folder there is nothing to keep.
void keepCacheOut(server::Server& srv) {
  auto cache = config::UserCacheDir();
  if (!cache) return;
  const std::string folder = *cache + "/VantryHelper";
  if (::mkdir(cache->c_str(), kCacheMode) != 0 && errno != EEXIST) return;
  if (::mkdir(folder.c_str(), kCacheMode) != 0 && errno != EEXIST) return;
  if (auto kept = srv.KeepOwnFolder(folder); !kept) base::Fatal("cache folder: " + kept.error().text);
}

// The thumbnail cache where the desktop keeps it ($XDG_CACHE_HOME/thumbnails; on macOS the
// same layout inside the helper's cache folder), kept out of every file route like the rest of
// the helper's state, and the decoder program found beside the helper's own executable. A
// missing decoder leaves every thumbnail refused; the rest of the service is unaffected.
void useThumbnails(server::Server& srv) {
  std::shared_ptr<const thumbs::Cache> cache;
  if (auto dir = config::ThumbnailDir()) {
    const std::string& folder = *dir;
    if ((::mkdir(folder.c_str(), kCacheMode) == 0 || errno == EEXIST) && srv.KeepOwnFolder(folder)) {
      cache = std::make_shared<thumbs::Cache>(folder, &srv.OwnState());
    }
  }
  thumbs::PoolOptions options;
  if (auto exe = desktop::ExecutablePath()) options.program = paths::DirName(*exe) + "/" + std::string(kDecoderProgram);
  srv.SetThumbnails(std::make_shared<thumbs::Pool>(std::move(options)), std::move(cache));
}

}  // namespace

int Serve(const Options& o, config::Store& store, const BuildSettings& built) {
  const std::int64_t first = store.Snapshot()->Port;
  if (first < kMinPort || first > kMaxPort) {
    base::Fatal(fmt::format("settings: port {} is outside {} to {}", first, kMinPort, kMaxPort));
  }
  auto listener = http::Listen(static_cast<int>(first));
  if (!listener) base::Fatal(listener.error().text);
  const int port = listener->Port();

  server::Server srv(store, built.version, port);
  keepCacheOut(srv);
  useThumbnails(srv);
  if (auto exe = desktop::ExecutablePath()) srv.SetAutostart(std::make_shared<starter>(*exe));
  // Every window gets an address with a one-time entry key of its own. The show action runs on
  // a request's thread, which may outlive this function: what makes the addresses holds its own.
  // Its answer tells the asking start whether a browser could be started.
  srv.SetShow([urls = srv.WindowURLs()] { return browser::OpenAppOutside(urls()); });
  http::ServerOptions engineOptions;
  engineOptions.admit = srv.Admit();
  http::RaiseDescriptorLimit();
  http::Server engine(srv.Handler(), std::move(engineOptions));

  RunContext ctx;
  srv.SetQuit([&ctx] { ctx.Stop(); });

  std::stop_token stop = ctx.Token();
  srv.stop = stop;
  std::jthread keys([&srv, stop] { srv.RefreshKeys(stop); });
  std::jthread updates;
  if (std::string manifest = UpdateManifest(built, std::getenv(kManifestEnv)); !manifest.empty()) {
    updates = std::jthread(
        [&srv, stop, manifest] { srv.CheckUpdates(stop, manifest, std::string(server::kUpdatePlatform)); });
  }
  std::jthread notices([&srv, stop] { srv.RunNotices(stop); });
  srv.KeepPlacing();
  // What a helper killed part-way left beside its destinations (uploads, copies, moves) goes.
  std::jthread tidy([&srv] { srv.SweepShared(); });
  // This platform shows no status icon: the task only lives as long as the run context.
  std::jthread tray([&ctx] { ctx.Wait(); });
  std::jthread window;
  if (o.open || !o.background) {
    window = std::jthread([urls = srv.WindowURLs(), stop, printAddress = o.open] {
      if (!server::pauseFor(stop, kWindowDelay)) (void)OpenWindow(urls(), printAddress, stdout);
    });
  }

  config::Data d = store.Get();
  std::string lines = fmt::format("Vantry Connect {} on http://127.0.0.1:{}/\n", built.version, port);
  if (d.Links.empty()) {
    auto [code, expires] = store.LinkCode(srv.now());
    lines += fmt::format("Link code: {} (until {}). In Vantry: File Manager \u2192 Connect this PC.\n", code,
                         base::LocalHourMinute(expires));
  }
  if (d.Roots.empty()) {
    const char* home = std::getenv("HOME");
    lines += fmt::format("No folder shared yet: run vantry-helper -add-root {}\n", SuggestedFolder(home ? home : ""));
  }
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);

  std::jthread watcher([&] {
    ctx.Wait();
    (void)engine.Shutdown(http::kShutdownGrace);
  });
  auto served = engine.Serve(std::move(*listener));
  if (!served) base::Fatal(served.error().text);
  watcher.join();
  ctx.Stop();
  return 0;
}

}  // namespace app
