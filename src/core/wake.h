// The waits of the background tasks. A wake-up with room for one signal: Send never waits, and
// a signal sent while one is already waiting is dropped; the notice sender sleeps on it between
// passes. pauseFor: the plain wait of the key refresh and the update check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace server {

class Wake {
 public:
  void Send() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Takes a waiting signal, if any, without waiting.
  bool TryTake() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }
  // Waits until a signal arrives (taken, gives true), the stop is requested or the time-out
  // passes (both give false).
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [&] { return pending_; });
    return std::exchange(pending_, false);
  }

 private:
  // mu_ guards pending_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// Waits up to d or until stop is requested; true when it was.
inline bool pauseFor(std::stop_token stop, std::chrono::nanoseconds d) {
  // Guards nothing: the condition variable's wait needs a lock, and only a stop wakes it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

}  // namespace server
