// Routes requests by method and exact path, as the service's route tables need: a GET route
// also answers HEAD, a path that no route names gets a plain-text 404, a named path asked
// with another method a plain-text 405 with Allow, and an unclean path is redirected to its
// cleaned form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

class Router {
 public:
  Router();

  // Routes method and path to h. An empty method routes every method of that path. A path
  // that ends in "/" (other than "/" itself) names a subtree: it answers that path and every
  // path below it, the longest such route winning, and an exact route always beats a subtree.
  // Routes are added before serving; copies of a Router share one table.
  void Handle(std::string_view method, std::string_view path, Handler h);

  // Serves r: redirects an unclean path (301, the query kept), else calls the route's handler
  // or answers 404 / 405. Safe to call from many threads at once.
  void operator()(Request& r, Response& w) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

// The path with empty, "." and ".." segments resolved, led by "/", keeping a trailing "/"
// (lexical, like Go's path.Clean). CleanPath("/a//b/../c/") == "/a/c/".
std::string CleanPath(std::string_view p);

// Answers a redirect to location with status code (Location set; for GET and HEAD a short
// HTML body naming the new address).
void Redirect(Request& r, Response& w, std::string_view location, int code);

}  // namespace http
