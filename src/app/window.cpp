#include "app/window.h"

#include <fmt/format.h>

#include "base/log.h"
#include "desktop/browser.h"

namespace app {

namespace {

void reportNoWindow(const base::Error& why, const std::string& address, bool printAddress, std::FILE* out) {
  if (!printAddress) {
    base::Logf(
        "The settings window could not be opened ({}): run vantry-helper -open to get an address to open "
        "in a browser",
        why.text);
    return;
  }
  base::Logf(
      "The settings window could not be opened ({}): open the address below in a browser, once, within a "
      "minute",
      why.text);
  fmt::print(out, "Settings: {}\n", address);
  std::fflush(out);
}

}  // namespace

bool OpenWindow(const std::string& address, bool printAddress, std::FILE* out) {
  auto opened = browser::OpenAppOutside(address);
  if (opened) return true;
  reportNoWindow(opened.error(), address, printAddress, out);
  return false;
}

}  // namespace app
