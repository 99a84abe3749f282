// itemRequest: the JSON body of the item operations (new folder, rename, move, copy, delete,
// restore, purge). Every member is optional; a missing one leaves its field empty.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace server {

struct itemRequest {
  std::string Root;
  std::string Path;
  std::vector<std::string> Paths;
  std::string Name;
  std::string ToRoot;
  std::string ToPath;
  std::string Conflict;
  std::vector<std::string> IDs;
  bool Forever = false;  // "permanent"
};

// Reads the body with readJSON into an itemRequest. An empty, malformed or oversized body, a
// value that is neither an object nor null, or a member of the wrong type is an error; the
// caller answers it with its own 400 message.
base::Result<itemRequest> readItem(http::Request& r);

// The canonical path (paths::cleanRel) of an item a request acts on: a refused path, or the
// shared folder itself, is a bad request with the route's refusal; a path through one of the
// helper's temporary names is NotFound, as on every route.
base::Result<std::string> itemRel(std::string_view path, std::string_view refusal);

}  // namespace server
