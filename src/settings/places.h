// The folder browser's starting places: the home folder, the whole computer, and the volumes
// mounted where this platform's desktops mount them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/admin.h"

namespace server {

// "Home" (when home is known), "Computer" at "/", then every entry of each volume folder in
// name order, folder by folder; a folder that cannot be read adds nothing.
std::vector<Place> DefaultPlaces(std::string_view home, std::span<const std::string> volumeFolders);

// The folders whose entries are this platform's mounted volumes, in the order they are listed.
std::vector<std::string> VolumeFolders();

}  // namespace server
