// A wake-up that a handler waits for and any thread gives: for replies that stay open and
// send as things happen (change events). A Notify before the wait makes the wait return at
// once, so no wake-up is ever lost. It is a descriptor, so the engine can wait for it and for
// the client's socket at once (Response::Await).
#pragma once

#include <chrono>
#include <optional>

namespace http {

using SteadyTime = std::chrono::steady_clock::time_point;

class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes the waiter, or the next wait when none waits now. Any thread; never blocks.
  void Notify();
  // Readable while a notification waits; Take consumes it.
  int Fd() const { return fds_[0]; }
  void Take();
  // Returns once notified (consuming the notification) or at deadline; false at the deadline.
  bool Wait(std::optional<SteadyTime> deadline);

 private:
  int fds_[2] = {-1, -1};
};

// How a wait of a reply that stays open ended.
enum class Awoken { Notified, Deadline, ClientGone };

}  // namespace http
