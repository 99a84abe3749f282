// The freedesktop thumbnail cache, shared with the person's own file manager:
// <folder>/normal, large, x-large (128, 256, 512), each thumbnail a PNG named by the MD5 of its
// file's URI and carrying the tEXt chunks Thumb::URI and Thumb::MTime (and Thumb::Size), so a
// thumbnail made by either side is used by the other while the file is unchanged.
//
// The folder is the helper's own state: the service keeps it out of every file route. Files
// reach their name only through the one atomic write, mode 0600 in folders of mode 0700.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace paths {
class KeepOut;
}

namespace thumbs {

// What a thumbnail stands for: the file's URI and the modification time (whole seconds) and size
// it had when it was read.
struct Stamp {
  std::string uri;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
};

class Cache {
 public:
  // folder: the thumbnails folder itself ($XDG_CACHE_HOME/thumbnails). A Put that finds it
  // missing (the person cleared the cache) makes it again, and gives its new identity to
  // ownState (the helper's own folders, which outlive the cache) before writing into it.
  explicit Cache(std::string folder, paths::KeepOut* ownState = nullptr)
      : folder_(std::move(folder)), ownState_(ownState) {}
  const std::string& Folder() const { return folder_; }

  // The size folder's name for one of kSizes ("normal", "large", "x-large").
  static std::string_view SizeFolder(std::uint32_t size);
  // "file://" and the absolute path with every byte outside letters, digits and
  // "!$&'()*+,-./:=@_~" percent-encoded, as GLib writes a file's URI.
  static std::string FileURI(std::string_view absolutePath);
  // The thumbnail's file name for a URI: the MD5 in hexadecimal and ".png".
  static std::string FileName(std::string_view uri);

  // The cached thumbnail's bytes when one exists for stamp.uri, made from the file with the
  // same modification time (and size, when it records one); nullopt otherwise or on any error.
  std::optional<std::string> Fresh(std::uint32_t size, const Stamp& stamp) const;
  // Stores png (from the decoder) with the stamp's text chunks; gives the bytes as stored.
  base::Result<std::string> Put(std::uint32_t size, const Stamp& stamp, std::string_view png) const;

 private:
  std::string folder_;
  paths::KeepOut* ownState_;
};

}  // namespace thumbs
