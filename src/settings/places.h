// The folder browser's starting places: the home folder, the whole computer, and the volumes
// mounted where this platform's desktops mount them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/admin.h"

namespace server {

// The names of the two places the helper itself names, in the page's language.
struct PlaceNames {
  std::string home = "Home", computer = "Computer";
};

// The home folder (when home is known), the whole computer at "/", then every entry of each
// volume folder in name order, folder by folder; a folder that cannot be read adds nothing.
std::vector<Place> DefaultPlaces(std::string_view home, std::span<const std::string> volumeFolders,
                                 const PlaceNames& names = {});

// The folders whose entries are this platform's mounted volumes, in the order they are listed.
std::vector<std::string> VolumeFolders();

}  // namespace server
