#include "http/router.h"

#include <gtest/gtest.h>

namespace http {
namespace {

Handler named(std::string name) {
  return [name](Request&, Response& w) {
    w.Header().Set("X-Route", name);
    (void)w.Write(name);
  };
}

// The shape of the service's route tables: exact routes, an every-method route, a subtree.
Router sample() {
  Router r;
  r.Handle("GET", "/", named("page"));
  r.Handle("GET", "/v1/status", named("status"));
  r.Handle("POST", "/v1/link", named("link"));
  r.Handle("", "/v1/roots", named("roots"));
  r.Handle("GET", "/v1/recycle", named("recycle"));
  r.Handle("", "/v1/recycle/", named("recycle-tree"));
  r.Handle("POST", "/v1/recycle/restore", named("restore"));
  r.Handle("GET", "/tree/", named("tree"));
  r.Handle("PUT", "/v1/file", named("write"));
  r.Handle("GET", "/v1/file", named("read"));
  r.Handle("DELETE", "/v1/file", named("delete"));
  return r;
}

TEST(Router, Table) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string route;  // X-Route of the handler that answered, "" for the router itself
    std::string allow, location, body;
  };
  const Case cases[] = {
      {"GET", "/v1/status", "", 200, "status", "", "", "status"},
      {"HEAD", "/v1/status", "", 200, "status", "", "", ""},
      {"POST", "/v1/status", "", 405, "", "GET, HEAD", "", "Method Not Allowed\n"},
      {"GET", "/v1/link", "", 405, "", "POST", "", "Method Not Allowed\n"},
      {"PATCH", "/v1/file", "", 405, "", "DELETE, GET, HEAD, PUT", "", "Method Not Allowed\n"},
      {"GET", "/v1/nothing", "", 404, "", "", "", "404 page not found\n"},
      {"GET", "/index.html", "", 404, "", "", "", "404 page not found\n"},
      {"GET", "/v1/status/", "", 404, "", "", "", "404 page not found\n"},
      {"GET", "/", "", 200, "page", "", "", "page"},
      {"DELETE", "/v1/roots", "", 200, "roots", "", "", "roots"},
      {"GET", "/v1/recycle", "", 200, "recycle", "", "", "recycle"},
      {"GET", "/v1/recycle/", "", 200, "recycle-tree", "", "", "recycle-tree"},
      {"GET", "/v1/recycle/a/b", "", 200, "recycle-tree", "", "", "recycle-tree"},
      {"POST", "/v1/recycle/restore", "", 200, "restore", "", "", "restore"},
      {"GET", "/v1/recycle/restore", "", 200, "recycle-tree", "", "", "recycle-tree"},
      {"GET", "/tree/x/y", "", 200, "tree", "", "", "tree"},
      {"POST", "/tree/x", "", 405, "", "GET, HEAD", "", "Method Not Allowed\n"},
      {"GET", "/tree", "", 404, "", "", "", "404 page not found\n"},
      {"GET", "/v1//status", "a=1&b=%20", 301, "", "", "/v1/status?a=1&b=%20",
       "<a href=\"/v1/status?a=1&amp;b=%20\">Moved Permanently</a>.\n\n"},
      {"GET", "/v1/./status", "", 301, "", "", "/v1/status", ""},
      {"POST", "/x/../v1/link", "", 301, "", "", "/v1/link", ""},
      {"GET", "/v1/recycle/a/..", "", 301, "", "", "/v1/recycle", ""},
      {"GET", "/v1/recycle/a/../", "", 301, "", "", "/v1/recycle/", ""},
      {"GET", "/a b/../?x", "", 301, "", "", "/%3Fx", ""},
      {"GET", "/new folder//x", "", 301, "", "", "/new%20folder/x", ""},
  };
  const Router router = sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.rawQuery = c.query;
    RecordedResponse w(c.method == "HEAD");
    router(req, w);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("X-Route"), c.route);
    EXPECT_EQ(w.Header().Get("Allow"), c.allow);
    if (c.status == 301) {
      EXPECT_EQ(w.Header().Get("Location"), c.location);
      if (c.body.empty()) continue;
    }
    EXPECT_EQ(w.Body(), c.body);
    if (c.route.empty() && c.status != 301) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},         {"/", "/"},      {"//", "/"},       {"/a//b", "/a/b"},        {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"}, {"/a/b/..", "/a"}, {"/a/.", "/a"},           {"/a/", "/a/"},
      {"/a//", "/a/"},   {"a/b", "/a/b"}, {"/..", "/"},      {"/a/..b/c", "/a/..b/c"}, {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace http
