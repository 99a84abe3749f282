#include "core/routes.h"

#include <set>

#include "core/access.h"
#include "http/router.h"

namespace server {

namespace {

// Routes below a folder of this prefix ("/v1/recycle/restore") make the folder token-checked
// as a whole ("/v1/recycle/"): a path below it that names no route answers after the check.
constexpr std::string_view kTopPrefix = "/v1/";

}  // namespace

void Routes::Add(std::string_view method, std::string_view path, Check check, http::Handler h) {
  routes_.push_back(Route{std::string(method), std::string(path), check, std::move(h)});
}

http::Handler Routes::Build(Access& access) const {
  http::Router outer, tokened;
  std::set<std::string, std::less<>> tokenPaths;
  for (const Route& r : routes_) {
    switch (r.check) {
      case Check::None:
        outer.Handle(r.method, r.path, r.handler);
        access.openRoute(r.method, r.path);
        break;
      case Check::Settings: outer.Handle(r.method, r.path, access.adminOnly(r.handler)); break;
      case Check::Token:
        tokened.Handle(r.method, r.path, r.handler);
        tokenPaths.insert(r.path);
        if (const size_t slash = r.path.rfind('/'); r.path.starts_with(kTopPrefix) && slash >= kTopPrefix.size())
          tokenPaths.insert(r.path.substr(0, slash + 1));
        break;
    }
  }
  const http::Handler checked = access.authorized(tokened);
  for (const std::string& path : tokenPaths) outer.Handle("", path, checked);
  return access.guard(outer);
}

}  // namespace server
