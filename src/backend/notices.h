// Delivering the pending notices to the backend (NoticesTask), the connection state the
// background tasks keep, and the internet probe that tells "server-down" from "offline" when
// the backend does not answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "core/wake.h"
#include "http/client.h"

namespace server {

// Connection states of `online`: how the last exchange with the backend went.
inline constexpr int kStateUnknown = -1, kStateOffline = 0, kStateOnline = 1, kStateServerDown = 2;

// Total time of one notice request.
inline constexpr std::chrono::seconds kNoticeTimeout{15};
// The notice task runs a pass at least this often.
inline constexpr std::chrono::seconds kNoticeTick{60};
// Time-out of each internet probe's TCP connection.
inline constexpr std::chrono::seconds kProbeTimeout{3};
// Environment variable that replaces the probe addresses: a comma-separated host:port list;
// set and empty turns the probe off (then the internet counts as unreachable).
inline constexpr const char* kProbesEnv = "VANTRY_INTERNET_PROBES";
// The probe addresses when kProbesEnv is not set, tried in this order.
inline constexpr std::string_view kDefaultProbes[] = {"1.1.1.1:443", "8.8.8.8:53"};

// The address of a notice: apiBase with every trailing "/" removed, "/pc-helper/", the kind.
std::string noticeURL(std::string_view apiBase, std::string_view kind);
// The body of a notice on one line, keys in this order, each present even when empty.
std::string noticeBody(std::string_view helperID, std::string_view linkID, std::string_view rootID,
                       std::string_view secret);

// The probe addresses for the value of kProbesEnv (none: not set): the defaults when unset,
// otherwise the non-empty items of the list with white space trimmed.
std::vector<std::string> probeAddresses(const char* env);
// Whether a TCP connection to one of addresses ("host:port", "[v6]:port") succeeds within
// timeout each, tried in order; the first that connects is closed at once.
bool probeAny(const std::vector<std::string>& addresses, std::chrono::milliseconds timeout);

// The connection state the background tasks record and the settings page shows.
struct Connection {
  std::atomic<std::int32_t>& online;
  const std::function<bool()>& internetUp;
  // Online when the backend answered, otherwise server-down or offline as internetUp says (the
  // probe runs on the caller's thread).
  void Record(bool answered) const;
};

struct NoticesDeps {
  config::Store& cfg;
  Connection conn;
  Wake& notify;  // a wake-up starts a pass at once
};

// The notice task: a pass over the pending notices at start, at every wake-up and at least
// every kNoticeTick; a delivered notice leaves the settings.
class NoticesTask {
 public:
  explicit NoticesTask(const NoticesDeps& deps) : cfg_(deps.cfg), conn_(deps.conn), notify_(deps.notify) {}
  // Returns as soon as stop is requested.
  void Run(std::stop_token stop);
  // One pass: each pending notice sent once, in order.
  void Pass(std::stop_token stop, const http::Client& client);
  // The wait between passes: for a wake-up, the next tick or stop; says whether another pass
  // is due. Tests replace it; empty means the wake-up channel.
  std::function<bool(std::stop_token, std::chrono::steady_clock::time_point)> idle;

 private:
  bool send(std::stop_token stop, const http::Client& client, std::string_view apiBase, std::string_view helperID,
            std::string_view kind, std::string_view linkID, std::string_view secret, std::string_view rootID);
  config::Store& cfg_;
  const Connection conn_;
  Wake& notify_;
};

}  // namespace server
