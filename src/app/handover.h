// The hand-over at start: one helper serves one settings file. A start that finds a helper of
// its own version serving the same settings shows that helper's settings window and ends; one
// that finds another version asks it to quit and takes its place.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "app/options.h"
#include "config/store.h"

namespace app {

// "http://127.0.0.1:<port>/admin/enter?k=<adminSecret>": the other helper's way into its
// settings page.
std::string adminURL(const config::Store& cfg, int port);

// Asks the helper at port to show its settings window; true only when it answered 204.
bool showRunning(const config::Store& cfg, int port);

// The hand-over decision. Gives the exit status when this start ends here (its line written to
// out), none when serving goes on. When the running helper of the same version cannot show its
// window and this start cannot open one either, the start ends as a fatal error.
std::optional<int> HandOver(const Options& o, const config::Store& cfg, const BuildSettings& built, std::FILE* out);

}  // namespace app
