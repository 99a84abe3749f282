// The writing side of the file service: uploads, new folders, renames (write.cpp), moves and
// copies (transfer.cpp).
#pragma once

#include "core/routes.h"
#include "files/folders.h"

namespace server {

class WritingArea : InFolders {
 public:
  explicit WritingArea(const FolderDeps& deps) : InFolders(deps) {}
  void Register(Routes& routes);

 private:
  void writeFile(http::Request& r, http::Response& w);
  void createFolder(http::Request& r, http::Response& w);
  void rename(http::Request& r, http::Response& w);
  void move(http::Request& r, http::Response& w);
  void copy(http::Request& r, http::Response& w);
  void transfer(http::Request& r, http::Response& w, bool moving);
};

}  // namespace server
