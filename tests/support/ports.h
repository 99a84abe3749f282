// Loopback ports for end-to-end tests: a range of ten the helper can be given, found free.
#pragma once

#include <unistd.h>

#include <vector>

#include "http/listener.h"

namespace testsupport {

// Where the ranges are looked for: below the system's ephemeral ports (32768 and up on Linux),
// so that the client connections of tests running beside this one never land in a range a
// helper is about to bind; the process id spreads parallel tests over it.
inline constexpr int kTestPortsLow = 20000, kTestPortsHigh = 32760;

// Ten consecutive free ports, held open while the caller keeps the listeners; first is the
// lowest. Empty when no such range was found.
inline std::vector<http::Listener> TakeTenPorts(int& first) {
  const int ranges = (kTestPortsHigh - kTestPortsLow) / 10;
  for (int i = 0; i < ranges; ++i) {
    const int base = kTestPortsLow + (::getpid() + i) % ranges * 10;
    std::vector<http::Listener> held;
    for (int p = base; p < base + 10; ++p) {
      auto l = http::ListenOn(p);
      if (!l) break;
      held.push_back(std::move(*l));
    }
    if (held.size() == 10) {
      first = base;
      return held;
    }
  }
  return {};
}

}  // namespace testsupport
