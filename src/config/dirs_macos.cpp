#include <cstdlib>

#include "config/dirs.h"

namespace config::macos {

namespace {

base::Result<std::string> homeDir(const char* below) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::Fail("$HOME is not defined");
  return std::string(home) + "/" + below;
}

}  // namespace

base::Result<std::string> UserConfigDir() { return homeDir("Library/Application Support"); }
base::Result<std::string> UserCacheDir() { return homeDir("Library/Caches"); }
base::Result<std::string> ThumbnailDir() { return homeDir("Library/Caches/VantryHelper/thumbnails"); }

}  // namespace config::macos
