#include "desktop/browser.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/dirs.h"
#include "desktop/process.h"

namespace browser {

std::vector<std::string> appArgsWith(std::string_view address, const base::Result<std::string>& cacheDir) {
  std::vector<std::string> args{
      "--app=" + std::string(address),
      fmt::format("--window-size={},{}", kWindowWidth, kWindowHeight),
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (cacheDir) args.push_back("--user-data-dir=" + *cacheDir + "/VantryHelper/window");
  return args;
}

namespace macos {

std::vector<std::string> appArgs(std::string_view address) {
  return appArgsWith(address, config::macos::UserCacheDir());
}

base::Status Open(std::string_view address) { return desktop::Start("open", {std::string(address)}); }

base::Status OpenAppOutside(std::string_view address, std::string_view applications) {
  for (std::string_view name : kBrowsers) {
    struct stat st{};
    std::string app = std::string(applications) + "/" + std::string(name) + ".app";
    if (::stat(app.c_str(), &st) != 0) continue;
    std::vector<std::string> args{"-na", std::string(name), "--args"};
    for (auto& a : appArgs(address)) args.push_back(std::move(a));
    return desktop::Start("open", args);
  }
  return Open(address);
}

}  // namespace macos

namespace xdg {

std::vector<std::string> appArgs(std::string_view address) { return appArgsWith(address, config::xdg::UserCacheDir()); }

base::Status Open(std::string_view address) { return desktop::Start("xdg-open", {std::string(address)}); }

base::Status OpenAppOutside(std::string_view address) {
  // Without a graphical session every browser, xdg-open's included, ends at once without a
  // window: that is known before anything is started.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    return base::Fail("no graphical session: DISPLAY and WAYLAND_DISPLAY are not set", base::ErrKind::NotFound);
  }
  // A browser that is installed but cannot be started (a broken wrapper script, a removed
  // package's leftover) gives way to the next one; the error then names every one that failed.
  std::string failed;
  for (std::string_view name : kBrowsers) {
    auto path = desktop::LookPath(name);
    if (!path) continue;
    auto started = desktop::Start(*path, appArgs(address));
    if (started) return started;
    failed += started.error().text + "; ";
  }
  auto opened = Open(address);
  if (opened || failed.empty()) return opened;
  return base::Fail(failed + opened.error().text);
}

}  // namespace xdg

}  // namespace browser
