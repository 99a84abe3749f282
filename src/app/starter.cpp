#include "app/starter.h"

#include "desktop/autostart.h"

namespace app {

base::Status starter::Disable() {
  std::lock_guard lock(mu_);
  return autostart::Disable();
}

base::Status starter::Enable() {
  std::lock_guard lock(mu_);
  return autostart::Enable(exe_, {"-background"});
}

base::Result<bool> starter::Enabled() {
  std::lock_guard lock(mu_);
  return autostart::Enabled();
}

}  // namespace app
