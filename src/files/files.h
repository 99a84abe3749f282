// The read side of the file service: the caller's shared folders, listings, details,
// downloads and content hashes.
#pragma once

#include "core/routes.h"
#include "files/folders.h"

namespace server {

class FilesArea : InFolders {
 public:
  explicit FilesArea(const FolderDeps& deps) : InFolders(deps) {}
  void Register(Routes& routes);

 private:
  void roots(http::Request& r, http::Response& w);
  void list(http::Request& r, http::Response& w);
  void stat(http::Request& r, http::Response& w);
  void readFile(http::Request& r, http::Response& w);
  void archive(http::Request& r, http::Response& w);
  void hash(http::Request& r, http::Response& w);
};

}  // namespace server
