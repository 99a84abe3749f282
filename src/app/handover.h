// The hand-over at start: one helper serves one settings file. A start that finds a helper of
// its own version serving the same settings shows that helper's settings window and ends; one
// that finds another version asks it to quit and takes its place.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "app/options.h"
#include "config/servelock.h"
#include "config/store.h"

namespace app {

// "http://127.0.0.1:<port>/admin/enter?k=<key>": the other helper's way into its settings page
// with a one-time entry key that it was given (POST /admin/entry) before; an error when it
// did not take one. The lasting settings key never goes on a browser's command line.
base::Result<std::string> adminURL(const config::Store& cfg, int port);

// Asks the helper at port to show its settings window; true only when it answered 204.
bool showRunning(const config::Store& cfg, int port);

// The hand-over decision. Gives the exit status when this start ends here (its line written to
// out), none when serving goes on. When the running helper of the same version cannot show its
// window and this start cannot open one either, the start ends as a fatal error.
std::optional<int> HandOver(const Options& o, const config::Store& cfg, const BuildSettings& built, std::FILE* out);

// How long a start that finds the serve lock taken waits for its holder to answer the probe
// (it may be starting at this very moment), and how often it probes meanwhile.
inline constexpr std::chrono::seconds kHolderWait{10};
inline constexpr std::chrono::milliseconds kHolderPoll{100};

// The way to serving: the serve lock first, then the probe. The start that takes the lock goes
// on to HandOver (a helper of a version without the lock may still serve); one that finds it
// taken hands over to the helper holding it: shows its window and ends, or asks another
// version to quit and takes the lock once it is free. Gives the exit status when this start
// ends here, or the lock to hold while serving. A holder that never answers is a fatal error.
std::variant<int, config::ServeLock> ClaimServing(const Options& o, const config::Store& cfg,
                                                  const BuildSettings& built, std::FILE* out);

}  // namespace app
