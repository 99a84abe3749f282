// Path cleaning, for both the places inside a shared folder (paths::Clean, cleanRel) and the
// request path (http::CleanPath, as the router redirects with it). Besides surviving any
// bytes, the cleaned forms must be stable: cleaning a clean path changes nothing, no refused
// component gets through, and the router never redirects a path that is already clean.
#include <cstdint>
#include <string>

#include "base/pathclean.h"
#include "check.h"
#include "http/router.h"
#include "paths/paths.h"

namespace {

const http::Router& router() {
  static const http::Router r = [] {
    http::Router r;
    auto ok = [](http::Request&, http::Response& w) { http::PlainText(w, 200, "ok"); };
    r.Handle("GET", "/v1/status", ok);
    r.Handle("GET", "/v1/files/", ok);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz::Check;
  std::string_view in = fuzz::Text(data, size);

  std::string clean = base::CleanPath(in);
  Check(!clean.empty(), "base::CleanPath gives a path");
  Check(base::CleanPath(clean) == clean, "base::CleanPath is stable");
  Check(clean.find("//") == std::string::npos, "base::CleanPath leaves no empty segment");
  if (clean.starts_with('/')) {
    Check(clean == "/" || !clean.ends_with('/'), "base::CleanPath drops the final slash");
    Check(("/" + clean + "/").find("/../") == std::string::npos, "an absolute path climbs no higher than /");
  }

  auto comps = paths::Clean(in);
  auto rel = paths::cleanRel(in);
  Check(comps.has_value() == rel.has_value(), "Clean and cleanRel agree");
  if (comps) {
    for (const auto& c : *comps) {
      Check(!c.empty() && c != "." && c != "..", "Clean keeps only real names");
      Check(c.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos,
            "Clean lets no separator or zero byte through");
      Check(!paths::IsTempName(c), "Clean lets no temporary name through");
    }
    auto again = paths::cleanRel(*rel);
    Check(again && *again == *rel, "cleanRel is stable");
    Check(paths::Join("/srv/share", *comps).starts_with("/srv/share"), "a clean place stays in its folder");
  }

  std::string reqPath = http::CleanPath(in);
  Check(reqPath.starts_with('/'), "http::CleanPath is rooted");
  Check(http::CleanPath(reqPath) == reqPath, "http::CleanPath is stable");

  // The router answers an unclean path with a redirect to the clean one, and the clean one
  // with no redirect at all: no loop.
  for (const std::string& p : {std::string(in), reqPath}) {
    http::Request r;
    r.method = "GET";
    r.path = p;
    r.rawPath = p;
    r.target = p;
    http::RecordedResponse w;
    router()(r, w);
    if (p == reqPath) Check(w.Status() != 301, "a clean path is not redirected");
  }
  return 0;
}
