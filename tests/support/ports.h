// Loopback ports for end-to-end tests: a range of ten the helper can be given, found free.
#pragma once

#include <unistd.h>

#include <vector>

#include "http/listener.h"

namespace testsupport {

// Ten consecutive free ports, held open while the caller keeps the listeners; first is the
// lowest. Empty when no such range was found.
inline std::vector<http::Listener> TakeTenPorts(int& first) {
  for (int base = 20000 + (::getpid() % 2000) * 10; base < 60000; base += 10) {
    std::vector<http::Listener> held;
    for (int p = base; p < base + 10; ++p) {
      auto l = http::Listen(p);
      if (!l || l->Port() != p) break;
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
