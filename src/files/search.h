// Search by name and the usage of a shared folder: the two requests that walk a whole tree.
// Both walk with the one tree walker of paths (no link entered, bounded descriptors, the
// service's stop) and end at a time budget on the service's clock; the usage count of a
// shared folder is shared by concurrent requests and kept a few minutes (Usage).
#pragma once

#include <stop_token>

#include "base/timefmt.h"
#include "core/routes.h"
#include "files/folders.h"
#include "files/usage.h"

namespace server {

struct SearchDeps {
  FolderDeps folders;
  const base::Clock& now;
  const std::stop_token& stop;
  Usage& usage;
};

class SearchArea : InFolders {
 public:
  explicit SearchArea(const SearchDeps& deps)
      : InFolders(deps.folders), now(deps.now), stop(deps.stop), usage_(deps.usage) {}
  void Register(Routes& routes);

 private:
  void search(http::Request& r, http::Response& w);
  void usage(http::Request& r, http::Response& w);

  const base::Clock& now;
  const std::stop_token& stop;
  Usage& usage_;
};

}  // namespace server
