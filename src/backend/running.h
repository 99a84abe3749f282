// Finding a helper that already serves from the same settings, and asking it to quit. Another
// start of the program uses these before it serves, so that one settings file has one helper.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "http/client.h"

namespace server {

// Total time of one status probe of a port.
inline constexpr std::chrono::milliseconds kRunningProbeTimeout{700};
// Total time of a show or quit request to the other helper.
inline constexpr std::chrono::seconds kHandOverTimeout{3};
// After a quit: how often, and how far apart, the port is tried until it is free.
inline constexpr int kPortFreeTries = 50;
inline constexpr std::chrono::milliseconds kPortFreeWait{100};

struct RunningHelper {
  int port = 0;
  std::string version;
};

// The helper whose status reply carries the settings' helperId, probed on the settings' port
// and the nine after it in rising order; none when no port answers with it.
std::optional<RunningHelper> Running(const config::Store& cfg);

// POST path on the helper at port with the settings' adminSecret as X-Admin-Key, the extra
// headers and no body; the reply's status, or none when the request failed.
std::optional<int> postFromThisPC(const config::Store& cfg, int port, std::string_view path,
                                  std::vector<http::ClientHeader> extra = {});

// Asks the helper at port to quit (/admin/quit must answer 204), then waits until the port can
// be listened on. True when it could within kPortFreeTries tries.
bool QuitRunning(const config::Store& cfg, int port);

}  // namespace server
