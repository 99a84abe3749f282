// The connection steps: reading a request's head as far as it has arrived (without waiting,
// so the event loop can drive it), checking it, serving it with its body as a stream on a
// worker, and draining what the handler left unread so that the next request can follow.
// Private to the engine (src/http).
#pragma once

#include "http/core.h"

namespace http::detail {

enum class HeadState {
  More,  // more bytes are needed: wait until the socket is readable
  Done,  // c.head holds the request to serve, or the reply owed instead
  Gone,  // the client has gone; close the connection
};

// Takes what has arrived on the socket without waiting and parses the current request's head
// (and, for an unknown caller, its small body). Runs the service's admission once the head
// has passed the engine's checks.
HeadState ReadHead(Conn& c);

// Serves the request in c.head on the calling thread (or writes the reply owed instead).
// True when the connection may carry another request; what follows it may already be in
// the buffer. A body the handler handed over (Response::SendLater) stays in c.later while it
// waits for its source, once its first pieces have gone. No exception leaves it.
bool ServeHead(Conn& c);

// Sends the next pieces of the body c.later holds (Response::SendLater) on the calling thread,
// until its source waits (c.later then stays) or the body has ended (c.later is gone). True
// when the connection may carry another request; no exception leaves it.
bool ServeLater(Conn& c);

// Whether a close now must first give the client time to read the reply: request bytes are
// left unread, and closing with unread input sends a reset that can destroy the reply.
bool MustLinger(const Conn& c);

// Serves the connection to its end on the calling thread and closes its socket; no exception
// leaves it.
void RunConnection(Conn& c);

}  // namespace http::detail
