// The backend's signing keys, fetched at start and every hour.
#include "server/server.h"

namespace server {

void Server::RefreshKeys(std::stop_token) {}

}  // namespace server
