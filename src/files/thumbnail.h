// Thumbnails of pictures in the caller's shared folders: GET /v1/thumbnail. The place is found,
// pinned and refused exactly as for a download; the picture comes from the freedesktop cache
// when it is fresh, else from a decoder process (thumbs::Pool), and is then cached.
#pragma once

#include <memory>

#include "core/routes.h"
#include "files/folders.h"
#include "thumbs/cache.h"
#include "thumbs/pool.h"

namespace server {

// The one refusal of a file that gives no picture, whatever the reason (not a picture, too
// large, broken, or a decoder that failed on it).
inline constexpr std::string_view kMsgNoPicture = "No picture for this file";

class ThumbnailArea : InFolders {
 public:
  explicit ThumbnailArea(const FolderDeps& deps) : InFolders(deps) {}
  void Register(Routes& routes);
  // The decoders and the cache, before serving. Without decoders every thumbnail is refused;
  // without a cache each is decoded anew.
  void Use(std::shared_ptr<thumbs::Pool> pool, std::shared_ptr<const thumbs::Cache> cache) {
    pool_ = std::move(pool);
    cache_ = std::move(cache);
  }

 private:
  void thumbnail(http::Request& r, http::Response& w);
  std::shared_ptr<thumbs::Pool> pool_;
  std::shared_ptr<const thumbs::Cache> cache_;
};

}  // namespace server
