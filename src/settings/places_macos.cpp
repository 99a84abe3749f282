// macOS mounts every volume, the start-up disk included, as an entry of /Volumes.
#ifdef __APPLE__
#include "settings/places.h"

namespace server {

std::vector<std::string> VolumeFolders() { return {"/Volumes"}; }

}  // namespace server
#endif
