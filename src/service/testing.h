// A service for tests: a Server on a temporary settings file, served by the real engine on an
// ephemeral loopback port, a client to call it, and tokens minted from a fixed key.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "auth/mint.h"
#include "base/json.h"
#include "http/client.h"
#include "http/server.h"
#include "service/server.h"
#include "support/tempdir.h"

namespace server {

class TestService {
 public:
  // The settings trust the test key unless trustKey is false.
  explicit TestService(bool trustKey = true);
  ~TestService();

  Server& srv() { return *srv_; }
  config::Store& store() { return *store_; }
  int port() const { return port_; }
  const testsupport::TempDir& dir() const { return dir_; }
  std::string URL(std::string_view target) const;

  // One request; the Host header is the helper's own unless headers give one.
  http::ClientResponse Do(std::string method, std::string target, std::vector<http::ClientHeader> headers = {},
                          std::string body = "");
  // Adds a link (id, owner, workspace) and gives an access token for owner and workspace.
  std::string Link(std::string id, std::string owner, std::string workspace = "");
  // An access token for owner and workspace, valid at the service's clock.
  std::string Token(std::string owner, std::string workspace = "", std::string kind = "access");
  http::ClientHeader Bearer(const std::string& token) { return {"Authorization", "Bearer " + token}; }

  const auth::Minter& minter() const { return minter_; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<Server> srv_;
  std::stop_source stopping_;  // requested first when the service ends, as the program's stop
  auth::Minter minter_;
  std::unique_ptr<http::Server> engine_;
  std::thread serving_;
  int port_ = 0;
};

// s with every byte outside the unreserved set percent-encoded, so a query carries it unchanged.
std::string QueryEscape(std::string_view s);
// The reply's body as JSON (null, with a test failure, when it is not JSON).
base::json::value ParseBody(const http::ClientResponse& res);

// The private parts of a Server that tests reach into: the background tasks' waits, the usage
// cache's hook, the bins' journal threshold, and one notice pass on its own.
struct ServerTestAccess {
  static auto& keysPause(Server& s) { return s.keys_.pause; }
  static auto& noticesIdle(Server& s) { return s.notices_.idle; }
  static auto& updatesPause(Server& s) { return s.updateCheck_.pause; }
  static auto& usageHook(Server& s) { return s.usage_.usageHook_; }
  // The manifest size from which a bin takes additions through its journal.
  static auto& journalFrom(Server& s) { return s.recycle_.bin_.journalFrom_; }
  // How long the bins stay quiet before the service folds their journals.
  static auto& foldIdle(Server& s) { return s.recycle_.bin_.foldIdle_; }
  static void foldJournals(Server& s) { s.recycle_.FoldJournals(); }
  static StaleSweep& sweep(Server& s) { return s.sweep_; }
  static void sendNotices(Server& s, std::stop_token stop, const http::Client& client) {
    s.notices_.Pass(stop, client);
  }
};

}  // namespace server
