// The backend's signing keys: the usable ones of the settings, and fetching them (the
// request, the reading of its reply, and the pace of the refresh task KeysTask).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key.h"
#include "backend/notices.h"
#include "base/error.h"
#include "config/store.h"
#include "http/client.h"

namespace server {

// Total time of one keys request: connecting, sending and reading the reply.
inline constexpr std::chrono::seconds kKeysTimeout{15};
// The wait after a refresh that stored keys, and after one that failed.
inline constexpr std::chrono::hours kKeysRefresh{1};
inline constexpr std::chrono::seconds kKeysRetry{30};

inline constexpr std::string_view kKeysPath = "/pc-helper/keys";
inline constexpr std::string_view kErrNoUsableKey = "the backend sent no usable key";

// The key texts of a keys reply body ({"data": {"keys": [...]}}), read from its first JSON
// value; a missing or null "data" or "keys" gives an empty list. Not JSON, or members of other
// types, is an error.
base::Result<std::vector<std::string>> decodeKeysReply(std::string_view body);

// One refresh: GET of the settings' API base followed directly by kKeysPath (nothing trimmed),
// then the usable keys of the reply, verbatim and in order, replace the stored ones. Errors:
// the client's, "backend answered <status>" for any status but 200, a decoding error,
// kErrNoUsableKey, or the saving error. On every error the stored keys stay as they were.
base::Status fetchKeys(std::stop_token stop, const http::Client& client, config::Store& cfg);

struct KeysTaskDeps {
  config::Store& cfg;
  Connection conn;  // each refresh records whether the backend answered
};

// The key refresh: one at once, then one every kKeysRefresh, or kKeysRetry after a failure.
class KeysTask {
 public:
  explicit KeysTask(const KeysTaskDeps& deps) : cfg_(deps.cfg), conn_(deps.conn) {}
  // Returns as soon as stop is requested.
  void Run(std::stop_token stop);
  // The wait after a refresh: up to a duration or until stop; says whether stop came. Tests
  // replace it; empty means pauseFor.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> pause;

 private:
  config::Store& cfg_;
  const Connection conn_;
};

}  // namespace server
