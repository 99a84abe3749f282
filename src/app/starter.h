// The start-with-the-computer switch that the service's settings page turns: the platform's
// autostart entry for the helper's own executable, started with "-background". Requests are
// serialised, so two at the same time never interleave their file writes and launchctl runs.
#pragma once

#include <mutex>
#include <string>

#include "service/server.h"

namespace app {

class starter : public server::Autostart {
 public:
  explicit starter(std::string exe) : exe_(std::move(exe)) {}
  base::Status Disable() override;
  base::Status Enable() override;
  base::Result<bool> Enabled() override;

 private:
  const std::string exe_;
  // Held through each request, so the autostart entry and launchctl see one at a time.
  std::mutex mu_;
};

}  // namespace app
