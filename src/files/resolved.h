// A place inside a shared folder as the file handlers receive it from Server::resolve.
#pragma once

#include <string>

#include "config/data.h"
#include "paths/paths.h"
#include "paths/pinned.h"

namespace server {

// The caller's shared folder, the canonical relative path and the shared folder held open.
// There is no path string to act on: handlers reach the disk only through `open` and the paths
// functions pinned to it, so a link swapped meanwhile cannot lead them out of the folder.
struct Resolved {
  config::Root root;
  std::string rel;
  paths::Root open;

  // The shared folder's path and rel joined lexically: for comparing places, never for
  // reaching the disk.
  std::string Joined() const { return paths::Join(root.Path, rel); }
};

}  // namespace server
