#include "app/serve.h"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "app/runcontext.h"
#include "base/log.h"
#include "http/listener.h"
#include "http/server.h"
#include "server/server.h"

namespace app {

int Serve(const Options&, config::Store& store, const BuildSettings& built) {
  auto listener = http::Listen(static_cast<int>(store.Get().Port));
  if (!listener) base::Fatal(listener.error().text);
  const int port = listener->Port();

  server::Server srv(store, built.version, port);
  http::Server engine(srv.Handler(), http::ServerOptions{});

  RunContext ctx;
  srv.SetQuit([&ctx] { ctx.Stop(); });

  std::stop_token stop = ctx.Token();
  srv.stop = stop;
  std::jthread keys([&srv, stop] { srv.RefreshKeys(stop); });
  std::jthread notices([&srv, stop] { srv.RunNotices(stop); });
  // This platform shows no status icon: the task only lives as long as the run context.
  std::jthread tray([&ctx] { ctx.Wait(); });

  config::Data d = store.Get();
  std::string lines = fmt::format("Vantry Connect {} on http://127.0.0.1:{}/\n", built.version, port);
  if (d.Links.empty()) {
    auto [code, expires] = store.LinkCode(srv.now());
    lines += fmt::format("Link code: {} (until {}). In Vantry: File Manager \u2192 Connect this PC.\n", code,
                         base::LocalHourMinute(expires));
  }
  if (d.Roots.empty()) lines += "No folder shared yet: run vantry-helper -add-root \"D:\\\"\n";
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
