// The read side of the file service: shared folders, listings, details and downloads.
#include "server/reply.h"
#include "server/server.h"

namespace server {

void Server::roots(http::Request&, http::Response& w) { fail(w, 501, "The helper could not do that"); }
void Server::list(http::Request&, http::Response& w) { fail(w, 501, "The helper could not do that"); }
void Server::stat(http::Request&, http::Response& w) { fail(w, 501, "The helper could not do that"); }
void Server::readFile(http::Request&, http::Response& w) { fail(w, 501, "The helper could not do that"); }

}  // namespace server
