// Linux desktops mount removable volumes below /media/$USER (Debian, Ubuntu) or
// /run/media/$USER (Fedora, Arch); /mnt holds what the administrator mounted by hand.
#ifdef __linux__
#include <cstdlib>

#include "settings/places.h"

namespace server {

std::vector<std::string> VolumeFolders() {
  std::vector<std::string> out;
  const char* user = std::getenv("USER");
  if (user && *user && std::string_view(user).find('/') == std::string_view::npos) {
    out.push_back("/media/" + std::string(user));
    out.push_back("/run/media/" + std::string(user));
  }
  out.push_back("/mnt");
  return out;
}

}  // namespace server
#endif
