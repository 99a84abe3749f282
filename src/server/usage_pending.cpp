// temporary: replaced when the usage counts land
#include "base/pathclean.h"
#include "server/server.h"
#include "server/usage.h"

namespace server {

Counted Server::count(std::string_view, std::chrono::nanoseconds) { return Counted{0, 0, 0, false}; }

Space driveSpace(std::string_view) { return Space{}; }

bool isDriveRoot(std::string_view path) { return base::CleanPath(path) == "/"; }

}  // namespace server
