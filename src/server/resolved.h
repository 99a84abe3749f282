// A place inside a shared folder as the file handlers receive it from Server::resolve.
#pragma once

#include <string>

#include "config/data.h"
#include "paths/pinned.h"

namespace server {

// The caller's shared folder, the canonical relative path, the joined absolute place (not
// link-resolved) and the shared folder held open. Handlers reach the disk only through `open`
// and the paths functions pinned to it, never through `place`, so a link swapped after the
// check cannot lead them out of the folder.
struct Resolved {
  config::Root root;
  std::string rel;
  std::string place;
  paths::Root open;
};

}  // namespace server
