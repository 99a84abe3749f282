#include "webapp.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "backend.h"
#include "base/json.h"
#include "base/random.h"
#include "base/timefmt.h"

namespace devbackend {

namespace json = base::json;

namespace {

std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool ownName(std::string_view host, int port) {
  for (const char* name : {"localhost", "127.0.0.1"})
    if (sameText(host, fmt::format("{}:{}", name, port))) return true;
  return false;
}

void fail(http::Response& w, int status, std::string_view message) {
  WriteJSON(w, status, json::object{{"error", message}});
}

std::optional<std::string> readWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

std::string DefaultNodeModules() { return VANTRY_BROWSER_NODE_MODULES; }

WebApp::WebApp(const auth::Minter& minter, base::FileTree files, std::string nodeModules)
    : minter_(minter), files_(files), nodeModules_(std::move(nodeModules)) {}

http::Handler WebApp::Handler(int port) const {
  return [this, port](http::Request& r, http::Response& w) {
    if (!ownName(r.host, port)) return fail(w, 421, "ask for this page by localhost or 127.0.0.1");
    std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    if (path == "/mint") {
      if (r.method != "POST") return fail(w, 405, "POST a mint request");
      std::string_view origin = r.headers.Get("Origin");
      if (origin.empty() || !ownName(origin.starts_with("http://") ? origin.substr(7) : "", port))
        return fail(w, 403, "only this page may mint tokens");
      return mint(r, w);
    }
    if (r.method != "GET" && r.method != "HEAD") return fail(w, 405, "this page is read only");
    if (path == "/") path = "/index.html";
    // Browsers ask for /favicon.ico by themselves; the page's icon is an SVG.
    if (path == "/favicon.ico") path = "/favicon.svg";
    std::optional<std::string> data;
    if (path == kTusClientPath) {
      data = readWhole(fmt::format("{}/{}", nodeModules_, kTusClientFile));
    } else if (auto embedded = files_.Read(path.substr(1))) {
      data = std::string(*embedded);
    }
    if (!data) return fail(w, 404, "no such file");
    w.Header().Set("Content-Type", std::string(contentType(path)));
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    if (r.method == "GET") (void)w.Write(*data);
  };
}

// {"kind": "access"} or {"kind": "link", "code": "XXXX-XXXX"} -> {"token", "expiresAt"}.
void WebApp::mint(http::Request& r, http::Response& w) const {
  auto body = ReadBody(r, kMaxMintBody);
  auto v = body ? base::ParseJSON(*body) : std::unexpected(body.error());
  if (!v || !v->is_object()) return fail(w, 400, "send {\"kind\": \"access\"} or {\"kind\": \"link\", \"code\": ...}");
  std::string kind, code;
  base::ObjectReader in(v->get_object(), "mint");
  in.Str("kind", kind).Str("code", code);
  if (!in.Done() || (kind != auth::kKindAccess && kind != auth::kKindLink))
    return fail(w, 400, "kind is access or link");
  if (kind == auth::kKindLink && code.empty()) return fail(w, 400, "type the code the helper shows");
  auto claims = auth::NewClaims(kind, kWebAppAccount, kWebAppWorkspace, base::Now(), kWebAppTokenLife);
  if (kind == auth::kKindLink) {
    claims.Code = code;
    claims.Name = "Development account";
    claims.Email = "dev@localhost";
    claims.WsName = "Development workspace";
    claims.Lsec = base::RandomHex(16);
  }
  WriteJSON(w, 200, json::object{{"token", minter_.Mint(claims)}, {"expiresAt", claims.Exp}});
}

base::Result<std::unique_ptr<ServedWebApp>> ServedWebApp::Start(const WebApp& app, int port) {
  auto listener = http::ListenOn(port);
  BASE_TRY(listener);
  return std::unique_ptr<ServedWebApp>(new ServedWebApp(app, std::move(*listener)));
}

ServedWebApp::ServedWebApp(const WebApp& app, http::Listener listener)
    : engine_(app.Handler(listener.Port())), port_(listener.Port()) {
  serving_ = std::thread([this, l = std::move(listener)]() mutable { (void)engine_.Serve(std::move(l)); });
}

ServedWebApp::~ServedWebApp() {
  (void)engine_.Shutdown(std::chrono::seconds(2));
  serving_.join();
}

std::string ServedWebApp::Origin() const { return fmt::format("http://localhost:{}", port_); }

}  // namespace devbackend
