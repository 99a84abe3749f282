#include "app/handover.h"

#include <fmt/format.h>

#include <thread>

#include "app/window.h"
#include "backend/running.h"
#include "base/log.h"
#include "base/random.h"
#include "core/entrykeys.h"

namespace app {

base::Result<std::string> adminURL(const config::Store& cfg, int port) {
  const std::string key = base::RandomHex(server::kEntryKeyBytes);
  if (server::postFromThisPC(cfg, port, "/admin/entry", {{"X-Entry-Key", key}}) != 204) {
    return base::Fail(fmt::format("the helper on port {} gave no way into its settings", port));
  }
  return fmt::format("http://127.0.0.1:{}/admin/enter?k={}", port, key);
}

bool showRunning(const config::Store& cfg, int port) { return server::postFromThisPC(cfg, port, "/admin/show") == 204; }

namespace {

// The hand-over with a helper found serving these settings; none when serving goes on.
std::optional<int> handOverTo(const server::RunningHelper& running, const Options& o, const config::Store& cfg,
                              const BuildSettings& built, std::FILE* out) {
  if (running.version == built.version) {
    fmt::print(out, "Vantry Connect is already running on port {}.\n", running.port);
    std::fflush(out);
    // The running helper opens its own window; when it cannot (no browser it can start), this
    // start tries with an entry key it hands over, and without a window says how to get in.
    if (!o.background && !showRunning(cfg, running.port)) {
      auto url = adminURL(cfg, running.port);
      if (!url) base::Fatal(url.error().text);
      if (!OpenWindow(*url, o.open, out) && !o.open) return 1;
    }
    return 0;
  }
  if (server::QuitRunning(cfg, running.port)) return std::nullopt;
  fmt::print(out, "An older Vantry Connect ({}) is running on port {}: quit it first.\n", running.version,
             running.port);
  return 0;
}

}  // namespace

std::optional<int> HandOver(const Options& o, const config::Store& cfg, const BuildSettings& built, std::FILE* out) {
  auto running = server::Running(cfg);
  if (!running) return std::nullopt;
  return handOverTo(*running, o, cfg, built, out);
}

std::variant<int, config::ServeLock> ClaimServing(const Options& o, const config::Store& cfg,
                                                  const BuildSettings& built, std::FILE* out) {
  auto deadline = std::chrono::steady_clock::now() + kHolderWait;
  for (;;) {
    auto lock = config::ServeLock::TryTake(cfg.Path());
    if (!lock) base::Fatal(lock.error().text);
    if (*lock) {
      if (auto ended = HandOver(o, cfg, built, out)) return *ended;
      return std::move(**lock);
    }
    if (auto running = server::Running(cfg)) {
      if (auto ended = handOverTo(*running, o, cfg, built, out)) return *ended;
      // The other version quit: its lock ends with its process.
      deadline = std::chrono::steady_clock::now() + kHolderWait;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      base::Fatal(
          fmt::format("another Vantry Connect holds {} and does not answer", config::ServeLock::PathFor(cfg.Path())));
    }
    std::this_thread::sleep_for(kHolderPoll);
  }
}

}  // namespace app
