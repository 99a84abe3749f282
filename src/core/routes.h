// The service's route table as the areas write it: one line per route with the check it
// passes before its handler. Build puts the checks in their fixed order: the guard in front
// of every request; the token check in front of the routing of every token-checked path, so
// an unknown method or path there answers only after the check; the settings check in front
// of each settings route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace server {

class Access;

// What a route checks before its handler runs (the guard comes first for every route).
enum class Check {
  None,
  Token,     // a bearer token of a linked account; the handler sees the caller's link
  Settings,  // the settings cookie, and for a change the helper's own page as origin
};

class Routes {
 public:
  // Adds one route; routes are added before Build.
  void Add(std::string_view method, std::string_view path, Check check, http::Handler h);
  // Every route added behind its check, all behind the guard; tells access which routes check
  // nobody (Access::openRoute).
  http::Handler Build(Access& access) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Check check;
    http::Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace server
