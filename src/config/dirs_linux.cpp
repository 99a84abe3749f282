/*
 * Finds the per-user folders from the environment at each call, without checking that they exist.
 */
#include <cstdlib>

#include "config/dirs.h"

namespace config::xdg {

namespace {

// An absolute path from the variable xdg, else home joined with fallback.
base::Result<std::string> xdgDir(const char* xdg, const char* fallback) {
  // An empty or relative value counts as unset: "conf" falls through to $HOME, while "/conf" is
  // returned unchanged.
  if (const char* v = std::getenv(xdg); v && v[0] == '/') return std::string(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail(std::string("neither $") + xdg + " nor $HOME are defined");
  return std::string(home) + "/" + fallback;
}

}  // namespace

base::Result<std::string> UserConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> UserCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
base::Result<std::string> ThumbnailDir() {
  // A failed lookup is returned to the caller before the suffix is added.
  BASE_ASSIGN_OR_RETURN(auto cache, UserCacheDir());
  return cache + "/thumbnails";
}

}  // namespace config::xdg
