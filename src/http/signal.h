// A wake-up that a handler waits for and any thread gives: for replies that stay open and
// send as things happen (change events). A Notify before the wait makes the wait return at
// once, so no wake-up is ever lost. It is a descriptor, so the engine can wait for it and for
// the client's socket at once (Response::Await).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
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
  // Readable while a notification waits; Take consumes it, TakePending only when one waits.
  int Fd() const { return fds_[0]; }
  void Take();
  bool TakePending();
  // Calls resume once, from the thread that notifies, at the next notification (at once when
  // one waits already); a later call replaces one not yet made.
  void OnNotify(std::function<void()> resume);
  // Returns once notified (consuming the notification) or at deadline; false at the deadline.
  bool Wait(std::optional<SteadyTime> deadline);

 private:
  int fds_[2] = {-1, -1};
  std::mutex mu_;
  std::function<void()> resume_;
};

// How a wait of a reply that stays open ended.
enum class Awoken { Notified, Deadline, ClientGone };

}  // namespace http
