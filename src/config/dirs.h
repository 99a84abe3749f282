// The user's folders as the platform defines them. Both platforms' rules are compiled
// everywhere (so each is tested on Linux); UserConfigDir and UserCacheDir pick this one's.
#pragma once

#include <string>

#include "base/error.h"

namespace config {

namespace macos {
base::Result<std::string> UserConfigDir();  // ~/Library/Application Support
base::Result<std::string> UserCacheDir();   // ~/Library/Caches
}  // namespace macos

namespace xdg {
base::Result<std::string> UserConfigDir();  // $XDG_CONFIG_HOME, else ~/.config
base::Result<std::string> UserCacheDir();   // $XDG_CACHE_HOME, else ~/.cache
}  // namespace xdg

#ifdef __APPLE__
namespace platform = macos;
#else
namespace platform = xdg;
#endif

inline base::Result<std::string> UserConfigDir() { return platform::UserConfigDir(); }
inline base::Result<std::string> UserCacheDir() { return platform::UserCacheDir(); }

}  // namespace config
