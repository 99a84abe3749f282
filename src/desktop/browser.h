// The helper's settings window: its settings address opened in a Chromium-family browser in
// app-window mode (400 x 760, a profile of its own), or in the default browser when no such
// browser is installed. macOS goes through the `open` command; Linux starts the first browser
// found on PATH, else xdg-open. Both are compiled everywhere so each is tested on Linux;
// OpenAppOutside uses this platform's. Programs are started detached and never waited for.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace browser {

inline constexpr int kWindowWidth = 400, kWindowHeight = 760;

// The app-window arguments for address: --app, --window-size, --no-first-run,
// --no-default-browser-check, then --user-data-dir=<cache>/VantryHelper/window when the cache
// folder is known.
std::vector<std::string> appArgsWith(std::string_view address, const base::Result<std::string>& cacheDir);

namespace macos {
// Where installed applications are looked for.
inline constexpr std::string_view kApplications = "/Applications";
// The browsers tried, in order, by their application names.
inline constexpr std::array<std::string_view, 2> kBrowsers = {"Google Chrome", "Microsoft Edge"};
// appArgsWith the cache folder ~/Library/Caches.
std::vector<std::string> appArgs(std::string_view address);
// Starts "open address".
base::Status Open(std::string_view address);
// Starts "open -na <browser> --args <appArgs>" for the first browser installed under
// applications, else Open.
base::Status OpenAppOutside(std::string_view address, std::string_view applications = kApplications);
}  // namespace macos

namespace xdg {
// The browsers tried, in order, by their program names on PATH.
inline constexpr std::array<std::string_view, 6> kBrowsers = {
    "google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable", "chromium", "chromium-browser"};
// appArgsWith the cache folder $XDG_CACHE_HOME (~/.cache when unset).
std::vector<std::string> appArgs(std::string_view address);
// Starts "xdg-open address".
base::Status Open(std::string_view address);
// Starts the first browser found on PATH that can be started with appArgs, else Open; fails
// at once without a graphical session (neither DISPLAY nor WAYLAND_DISPLAY set).
base::Status OpenAppOutside(std::string_view address);
}  // namespace xdg

#ifdef __APPLE__
namespace platform = macos;
#else
namespace platform = xdg;
#endif

inline base::Status OpenAppOutside(std::string_view address) { return platform::OpenAppOutside(address); }

}  // namespace browser
