// A stand-in for Vantry's backend, for development and tests: it publishes one Ed25519 public
// key at GET /api/pc-helper/keys and takes the helper's notices at POST /api/pc-helper/linked,
// /unlinked and /share-removed. It can be told to answer chosen statuses, by its owner or over
// its admin endpoint (POST /admin/status {"keys": 503, "notices": 500}; 0 restores the normal
// answer), and lists the notices it took at GET /admin/notices. It also plays the download
// server: GET /downloads/version.json answers the update manifest of a version and files
// chosen by its owner (404 while no version is chosen), and GET /downloads/<name> a small
// stand-in download for each file the manifest names by a plain name, so that the update
// notice's link can be followed. It only ever listens on 127.0.0.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/mint.h"
#include "base/error.h"
#include "base/json.h"
#include "http/listener.h"
#include "http/message.h"
#include "http/server.h"

namespace devbackend {

// The path under which the backend answers; the helper's API base ends with it.
inline constexpr std::string_view kAPIPrefix = "/api";
// The path of the update manifest.
inline constexpr std::string_view kManifestPath = "/downloads/version.json";
// Where the manifest's plain file names are served.
inline constexpr std::string_view kDownloadsPrefix = "/downloads/";
// Largest notice body the backend reads.
inline constexpr size_t kMaxNoticeBody = 1 << 20;

// Writes v as a JSON reply with status, not to be cached.
void WriteJSON(http::Response& w, int status, const base::json::value& v);
// The whole request body, or an error when it is longer than limit.
base::Result<std::string> ReadBody(http::Request& r, size_t limit);

// One notice the backend took.
struct Notice {
  std::string kind;  // "linked", "unlinked" or "share-removed"
  std::string body;
  std::string contentType;
};

// The backend's state and routes. Thread-safe: requests run concurrently with its owner.
class Backend {
 public:
  explicit Backend(auth::Minter minter);

  // The request handler of the whole backend.
  http::Handler Handler();

  const auth::Minter& Minter() const { return minter_; }

  // Statuses to answer instead of the normal 200; 0 restores the normal answer.
  void SetKeysStatus(int status);
  void SetNoticeStatus(int status);
  // The keys reply body to send instead of the normal {"data": {"keys": [<key>]}}; none
  // restores it.
  void SetKeysBody(std::optional<std::string> body);
  // The update manifest: {"files": files, "version": version}; an empty version answers 404.
  void SetUpdate(std::string version, std::map<std::string, std::string> files);
  // The manifest body to send (status 200) instead of the one SetUpdate describes; none
  // restores it.
  void SetManifestBody(std::optional<std::string> body);
  // Called with each notice after it was recorded and before it is answered, on the request's
  // thread; tests block here to hold a delivery in flight.
  void OnNotice(std::function<void(const Notice&)> hook);
  // Called with one line for every notice taken (the program prints them).
  void SetLog(std::function<void(std::string_view)> log);

  std::vector<Notice> Notices() const;
  // "METHOD target" of every request, in arrival order, before any routing.
  std::vector<std::string> Requests() const;
  // Waits until at least n notices (or n requests) arrived; false when timeout passed first.
  bool WaitNotices(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void keys(http::Request& r, http::Response& w);
  void notice(std::string kind, http::Request& r, http::Response& w);
  void manifest(http::Request& r, http::Response& w);
  // GET /downloads/<name>: the stand-in of a file the manifest names; false for other paths.
  bool download(const http::Request& r, http::Response& w);
  void adminStatus(http::Request& r, http::Response& w);
  void adminNotices(http::Request& r, http::Response& w);

  const auth::Minter minter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int keysStatus_ = 0;
  int noticeStatus_ = 0;
  std::optional<std::string> keysBody_;
  std::string updateVersion_;
  std::map<std::string, std::string> updateFiles_;
  std::optional<std::string> manifestBody_;
  std::function<void(const Notice&)> onNotice_;
  std::function<void(std::string_view)> log_;
  std::vector<Notice> notices_;
  std::vector<std::string> requests_;
};

// A Backend served on 127.0.0.1 by the helper's own HTTP engine, on a thread of its own.
class Served {
 public:
  // Listens on port (0: an ephemeral one) and starts serving.
  static base::Result<std::unique_ptr<Served>> Start(Backend& backend, int port = 0);
  ~Served();  // stops serving
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/api": what the helper takes as its API base.
  std::string APIBase() const;
  // "http://127.0.0.1:<port>/downloads/version.json": the update manifest's address.
  std::string ManifestURL() const;

 private:
  Served(Backend& backend, http::Listener listener);
  http::Server engine_;
  int port_;
  std::thread serving_;
};

// The files of a manifest for version when none are chosen: a relative address per platform.
std::map<std::string, std::string> DefaultUpdateFiles(std::string_view version);

}  // namespace devbackend
