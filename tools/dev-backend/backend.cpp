#include "backend.h"

#include <fmt/format.h>

#include "base/json.h"
#include "http/router.h"
#include "standin.h"

namespace devbackend {

namespace json = base::json;

void WriteJSON(http::Response& w, int status, const json::value& v) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(base::EncodeJSON(v) + "\n");
}

base::Result<std::string> ReadBody(http::Request& r, size_t limit) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = r.body->Read(buf, sizeof buf);
    BASE_TRY(n);
    if (*n == 0) return body;
    if (body.size() + *n > limit) return base::Fail("body too large");
    body.append(buf, *n);
  }
}

namespace {

bool validStatus(std::int64_t s) { return s == 0 || (s >= 200 && s <= 599); }

}  // namespace

Backend::Backend(auth::Minter minter) : minter_(std::move(minter)) {}

void Backend::SetKeysStatus(int status) {
  std::lock_guard l(mu_);
  keysStatus_ = status;
}
void Backend::SetNoticeStatus(int status) {
  std::lock_guard l(mu_);
  noticeStatus_ = status;
}
void Backend::SetKeysBody(std::optional<std::string> body) {
  std::lock_guard l(mu_);
  keysBody_ = std::move(body);
}
void Backend::SetUpdate(std::string version, std::map<std::string, std::string> files) {
  std::lock_guard l(mu_);
  updateVersion_ = std::move(version);
  updateFiles_ = std::move(files);
}
void Backend::SetManifestBody(std::optional<std::string> body) {
  std::lock_guard l(mu_);
  manifestBody_ = std::move(body);
}
void Backend::OnNotice(std::function<void(const Notice&)> hook) {
  std::lock_guard l(mu_);
  onNotice_ = std::move(hook);
}
void Backend::SetLog(std::function<void(std::string_view)> log) {
  std::lock_guard l(mu_);
  log_ = std::move(log);
}

std::vector<Notice> Backend::Notices() const {
  std::lock_guard l(mu_);
  return notices_;
}
std::vector<std::string> Backend::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}
bool Backend::WaitNotices(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return notices_.size() >= n; });
}
bool Backend::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

http::Handler Backend::Handler() {
  http::Router router;
  std::string api(kAPIPrefix);
  router.Handle("GET", api + "/pc-helper/keys", [this](http::Request& r, http::Response& w) { keys(r, w); });
  for (std::string kind : {"linked", "unlinked", "share-removed"}) {
    router.Handle("POST", api + "/pc-helper/" + kind,
                  [this, kind](http::Request& r, http::Response& w) { notice(kind, r, w); });
  }
  router.Handle("GET", std::string(kManifestPath), [this](http::Request& r, http::Response& w) { manifest(r, w); });
  router.Handle("GET", "/admin/status", [this](http::Request& r, http::Response& w) { adminStatus(r, w); });
  router.Handle("POST", "/admin/status", [this](http::Request& r, http::Response& w) { adminStatus(r, w); });
  router.Handle("GET", "/admin/notices", [this](http::Request& r, http::Response& w) { adminNotices(r, w); });
  return [this, router](http::Request& r, http::Response& w) {
    {
      std::lock_guard l(mu_);
      requests_.push_back(r.method + " " + r.target);
    }
    cv_.notify_all();
    if (download(r, w)) return;
    router(r, w);
  };
}

bool Backend::download(const http::Request& r, http::Response& w) {
  if (r.method != "GET" || !r.path.starts_with(kDownloadsPrefix) || r.path == kManifestPath) return false;
  const std::string name = r.path.substr(kDownloadsPrefix.size());
  std::string version;
  {
    std::lock_guard l(mu_);
    for (const auto& [platform, address] : updateFiles_)
      if (address == name && !name.empty() && name.find_first_of("/:") == std::string::npos) version = updateVersion_;
  }
  if (version.empty()) return false;  // not a file of the manifest: the router's 404
  w.Header().Set("Content-Type", std::string(StandInType(name)));
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(StandInPackage(name, version));
  return true;
}

void Backend::keys(http::Request&, http::Response& w) {
  int status;
  std::optional<std::string> body;
  {
    std::lock_guard l(mu_);
    status = keysStatus_;
    body = keysBody_;
  }
  if (status != 0 && status != 200) {
    return WriteJSON(w, status, json::object{{"error", fmt::format("told to answer {}", status)}});
  }
  if (body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*body);
    return;
  }
  WriteJSON(w, 200, json::object{{"data", json::object{{"keys", json::array{json::string(minter_.KeyText())}}}}});
}

void Backend::manifest(http::Request&, http::Response& w) {
  std::lock_guard l(mu_);
  if (manifestBody_) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*manifestBody_);
    return;
  }
  if (updateVersion_.empty()) return WriteJSON(w, 404, json::object{{"error", "no update is published"}});
  json::object files;
  for (const auto& [platform, address] : updateFiles_) files[platform] = address;
  WriteJSON(w, 200, json::object{{"files", std::move(files)}, {"version", updateVersion_}});
}

void Backend::notice(std::string kind, http::Request& r, http::Response& w) {
  auto body = ReadBody(r, kMaxNoticeBody);
  if (!body) return WriteJSON(w, 400, json::object{{"error", body.error().text}});
  Notice n{std::move(kind), std::move(*body), std::string(r.headers.Get("Content-Type"))};
  std::function<void(const Notice&)> hook;
  std::function<void(std::string_view)> log;
  int status;
  {
    std::lock_guard l(mu_);
    notices_.push_back(n);
    hook = onNotice_;
    log = log_;
    status = noticeStatus_ == 0 ? 200 : noticeStatus_;
  }
  cv_.notify_all();
  if (log) log(fmt::format("notice {} {} -> {}", n.kind, n.body, status));
  if (hook) hook(n);
  if (status == 204) return w.WriteHeader(status);
  WriteJSON(w, status, json::object{{"ok", status < 300}});
}

void Backend::adminStatus(http::Request& r, http::Response& w) {
  if (r.method == "POST") {
    auto body = ReadBody(r, kMaxNoticeBody);
    auto v = body ? base::ParseJSON(*body) : std::unexpected(body.error());
    if (!v || !v->is_object()) {
      return WriteJSON(w, 400, json::object{{"error", "send {\"keys\": status, \"notices\": status}"}});
    }
    std::int64_t keys = -1, notices = -1;
    base::ObjectReader in(v->get_object(), "status");
    in.Int("keys", keys).Int("notices", notices);
    if (!in.Done() || (keys != -1 && !validStatus(keys)) || (notices != -1 && !validStatus(notices))) {
      return WriteJSON(w, 400, json::object{{"error", "a status is 0 (normal) or 200 to 599"}});
    }
    std::lock_guard l(mu_);
    if (keys != -1) keysStatus_ = static_cast<int>(keys);
    if (notices != -1) noticeStatus_ = static_cast<int>(notices);
  }
  std::lock_guard l(mu_);
  WriteJSON(w, 200, json::object{{"keys", keysStatus_}, {"notices", noticeStatus_}});
}

void Backend::adminNotices(http::Request&, http::Response& w) {
  json::array list;
  for (const Notice& n : Notices()) list.push_back(json::object{{"kind", n.kind}, {"body", n.body}});
  WriteJSON(w, 200, list);
}

base::Result<std::unique_ptr<Served>> Served::Start(Backend& backend, int port) {
  auto listener = http::Listen(port);
  BASE_TRY(listener);
  return std::unique_ptr<Served>(new Served(backend, std::move(*listener)));
}

Served::Served(Backend& backend, http::Listener listener) : engine_(backend.Handler()), port_(listener.Port()) {
  serving_ = std::thread([this, l = std::move(listener)]() mutable { (void)engine_.Serve(std::move(l)); });
}

Served::~Served() {
  (void)engine_.Shutdown(std::chrono::seconds(2));
  serving_.join();
}

std::string Served::ManifestURL() const { return fmt::format("http://127.0.0.1:{}{}", port_, kManifestPath); }

std::map<std::string, std::string> DefaultUpdateFiles(std::string_view version) {
  return {{"linux", fmt::format("vantry-helper-{}-linux.tar.gz", version)},
          {"macos", fmt::format("vantry-helper-{}-macos.zip", version)}};
}

std::string Served::APIBase() const { return fmt::format("http://127.0.0.1:{}{}", port_, kAPIPrefix); }

}  // namespace devbackend
