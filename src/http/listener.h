// The loopback listener: the helper answers on 127.0.0.1 only, on the first free port of a
// small range, so that two helpers with different settings can run side by side.
#pragma once

#include "base/error.h"

namespace http {

// How many ports Listen tries, starting at the first one it is given.
inline constexpr int kPortsTried = 10;

// Owns a listening TCP socket (non-blocking, close-on-exec). Move-only; closes on destruction.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool IsOpen() const { return fd_ >= 0; }
  int Port() const { return port_; }  // the bound port, also when an ephemeral one was asked for
  int Fd() const { return fd_; }
  // Stops listening: from then on connections to the port are refused.
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on 127.0.0.1 at exactly port (0: an ephemeral one). The error text names the address
// and the failing step.
base::Result<Listener> ListenOn(int port);

// Listens on 127.0.0.1 at the first port of first .. first+9 that can be bound; first 0 asks
// the system for one ephemeral port. When none can be bound the error reads
// "no free port from <first>: <cause of the last attempt>", and its code keeps that errno.
base::Result<Listener> Listen(int first);

}  // namespace http
