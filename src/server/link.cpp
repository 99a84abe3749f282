// Linking an account with a link code and the backend's link token.
#include "server/reply.h"
#include "server/server.h"

namespace server {

void Server::link(http::Request&, http::Response& w) { fail(w, 501, "The helper could not do that"); }

}  // namespace server
