#include "http/router.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <map>
#include <set>
#include <vector>

#include "base/html.h"
#include "base/pathclean.h"

namespace http {

struct Router::Table {
  struct Entry {
    std::map<std::string, Handler, std::less<>> methods;
    Handler any;  // every method
  };
  std::map<std::string, Entry, std::less<>> exact;
  std::map<std::string, Entry, std::less<>> trees;  // keys end in "/"
};

namespace {

std::string_view redirectText(int code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Redirect";
  }
}

}  // namespace

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string_view method, std::string_view path, Handler h) {
  auto& routes = path.size() > 1 && path.ends_with('/') ? table_->trees : table_->exact;
  Table::Entry& e = routes[std::string(path)];
  if (method.empty()) {
    e.any = std::move(h);
  } else {
    e.methods[std::string(method)] = std::move(h);
  }
}

void Router::operator()(Request& r, Response& w) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      // Percent-encoded by hand: a url object would write "/" as "/./".
      std::string location = boost::urls::encode(clean, boost::urls::pchars + '/');
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      Redirect(r, w, location, 301);
      return;
    }
  }

  // The routes that name this path, most specific first.
  std::vector<const Table::Entry*> named;
  if (auto it = table_->exact.find(r.path); it != table_->exact.end()) named.push_back(&it->second);
  for (size_t end = r.path.size(); end > 1;) {
    size_t slash = r.path.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;
    auto it = table_->trees.find(std::string_view(r.path).substr(0, slash + 1));
    if (it != table_->trees.end()) named.push_back(&it->second);
    end = slash;
  }

  std::set<std::string, std::less<>> allowed;
  for (const Table::Entry* e : named) {
    auto it = e->methods.find(r.method);
    if (it == e->methods.end() && r.method == "HEAD") it = e->methods.find("GET");
    if (it != e->methods.end()) {
      it->second(r, w);
      return;
    }
    if (e->any) {
      e->any(r, w);
      return;
    }
    for (const auto& [m, h] : e->methods) allowed.insert(m);
  }
  if (named.empty()) {
    PlainText(w, 404, "404 page not found\n");
    return;
  }
  if (allowed.contains("GET")) allowed.insert("HEAD");
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  PlainText(w, 405, "Method Not Allowed\n");
}

std::string CleanPath(std::string_view p) {
  std::string out = base::CleanPath("/" + std::string(p));
  if (p.ends_with('/') && out != "/") out += '/';
  return out;
}

void Redirect(Request& r, Response& w, std::string_view location, int code) {
  Headers& h = w.Header();
  h.Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(code);
    (void)w.Write("<a href=\"" + base::EscapeHTML(location) + "\">" + std::string(redirectText(code)) + "</a>.\n\n");
    return;
  }
  w.WriteHeader(code);
}

}  // namespace http
