// The connection loop: reads each request's header within its deadline, checks it, hands the
// request to the handler with its body as a stream, completes the reply, and drains what the
// handler left unread so that the next request can follow. Private to the engine (src/http).
#pragma once

#include "http/core.h"

namespace http::detail {

// Serves the connection to its end and closes its socket; no exception leaves it.
void RunConnection(Conn& c);

}  // namespace http::detail
