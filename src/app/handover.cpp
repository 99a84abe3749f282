#include "app/handover.h"

#include <fmt/format.h>

#include "base/log.h"
#include "desktop/browser.h"
#include "server/running.h"

namespace app {

std::string adminURL(const config::Store& cfg, int port) {
  return fmt::format("http://127.0.0.1:{}/admin/enter?k={}", port, cfg.Get().AdminSecret);
}

bool showRunning(const config::Store& cfg, int port) { return server::postFromThisPC(cfg, port, "/admin/show") == 204; }

std::optional<int> HandOver(const Options& o, const config::Store& cfg, const BuildSettings& built, std::FILE* out) {
  auto running = server::Running(cfg);
  if (!running) return std::nullopt;
  if (running->version == built.version) {
    if (!o.background && !showRunning(cfg, running->port)) {
      if (auto opened = browser::OpenAppOutside(adminURL(cfg, running->port)); !opened) {
        base::Fatal(opened.error().text);
      }
    }
    fmt::print(out, "Vantry Connect is already running on port {}.\n", running->port);
    return 0;
  }
  if (server::QuitRunning(cfg, running->port)) return std::nullopt;
  fmt::print(out, "An older Vantry Connect ({}) is running on port {}: quit it first.\n", running->version,
             running->port);
  return 0;
}

}  // namespace app
