// The routes of the recycle bin: POST /v1/delete, GET /v1/recycle, POST /v1/recycle/restore
// and POST /v1/recycle/purge, each reading its request, asking files::Bin (bin.h) and
// answering with what it gave.
#pragma once

#include "core/routes.h"
#include "files/bin.h"

namespace server {

class RecycleArea {
 public:
  explicit RecycleArea(const RecycleDeps& deps) : bin_(deps) {}
  void Register(Routes& routes);
  // Folds every bin's journal into its manifest (files::Bin::FoldJournals).
  void FoldJournals() { bin_.FoldJournals(); }

 private:
  void remove(http::Request& r, http::Response& w);
  void recycleList(http::Request& r, http::Response& w);
  void recycleRestore(http::Request& r, http::Response& w);
  void recyclePurge(http::Request& r, http::Response& w);
  friend struct ServerTestAccess;

  files::Bin bin_;
};

}  // namespace server
