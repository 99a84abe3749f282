// The run context of serving: one stop that every background task watches. It ends on the
// first stop signal (SIGINT from a terminal, SIGTERM from launchd or the log-out) or when Stop
// is called; after that the program no longer catches them, so a second one ends it the
// system's way.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace app {

class RunContext {
 public:
  RunContext();
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // Ends the context; safe from any thread, any number of times.
  void Stop();
  // Blocks until the context ends.
  void Wait() const;

 private:
  std::stop_source source_;
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
  // Orders the stop request before the wake-up of Wait, so no waiter misses it.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
};

}  // namespace app
