// Notices to the backend and the connection state.
#include "server/server.h"

namespace server {

void Server::RunNotices(std::stop_token) {}
bool internetReachable() { return false; }

}  // namespace server
