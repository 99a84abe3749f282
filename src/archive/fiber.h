// A body of code that runs on a stack of its own and can pause in the middle of any call
// chain, so a walk that calls back for every entry can be read piece by piece by a caller that
// asks for the next piece, without a thread of its own: between two pieces the walk is only
// memory (its stack and what it holds), and whichever thread asks next resumes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace archive {

class Fiber {
 public:
  // The body gets the fiber, through which it pauses. It must not let an exception escape.
  Fiber(std::function<void(Fiber&)> body, std::size_t stackBytes);
  // Only once the body has ended (the owner resumes it until it does).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body from where it paused until it pauses again or ends. Not from the body.
  void Resume();
  // From the body: back to the caller of Resume, until the next Resume.
  void Pause();
  bool Ended() const { return ended_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool ended_ = false;
};

}  // namespace archive
