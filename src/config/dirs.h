// The user's folders as the platform defines them. Both platforms' rules are compiled
// everywhere (so each is tested on Linux); UserConfigDir, UserCacheDir and ThumbnailDir pick
// this one's.
#pragma once

#include <string>

#include "base/error.h"

namespace config {

namespace macos {
base::Result<std::string> UserConfigDir();  // ~/Library/Application Support
base::Result<std::string> UserCacheDir();   // ~/Library/Caches
// The thumbnail cache, in the freedesktop layout inside the helper's own cache folder.
base::Result<std::string> ThumbnailDir();  // ~/Library/Caches/VantryHelper/thumbnails
}  // namespace macos

namespace xdg {
base::Result<std::string> UserConfigDir();  // $XDG_CONFIG_HOME, else ~/.config
base::Result<std::string> UserCacheDir();   // $XDG_CACHE_HOME, else ~/.cache
// The desktop's own thumbnail cache, shared with it.
base::Result<std::string> ThumbnailDir();  // UserCacheDir()/thumbnails
}  // namespace xdg

#ifdef __APPLE__
namespace platform = macos;
#else
namespace platform = xdg;
#endif

inline base::Result<std::string> UserConfigDir() { return platform::UserConfigDir(); }
inline base::Result<std::string> UserCacheDir() { return platform::UserCacheDir(); }
inline base::Result<std::string> ThumbnailDir() { return platform::ThumbnailDir(); }

}  // namespace config
