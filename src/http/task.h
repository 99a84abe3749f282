// A request's own task: a handler runs on a stack of its own, so that whenever it would wait
// for its client (a body that has not come, a reply the client does not take) it gives its
// thread back to the event loop instead of holding it, and the loop resumes it, on whichever
// of its threads is free, once the socket is ready or the wait's deadline has passed. Handlers
// stay plain blocking code. Private to the engine (src/http).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace http::detail {

using SteadyClock = std::chrono::steady_clock;

// A task's stack: stackSize bytes above a guard page. Pages the task touched stay with the
// mapping until Release hands them back (the engine keeps a few stacks for the next tasks).
struct TaskStack {
  void* map = nullptr;  // the mapping, guard page included
  size_t size = 0;

  static base::Result<TaskStack> Make(size_t stackSize);
  void* Bottom() const;
  size_t Usable() const;
  // Gives the touched pages back to the system; the mapping stays usable.
  void Release() const;
  // Under AddressSanitizer, forgets what the frames of earlier tasks left noted of the stack.
  void Unpoison() const;
  void Free();
};

class Task {
 public:
  // What a task that yields waits for. The task's resumer arms the wait once the task is off
  // its thread, and resumes the task when it is over.
  struct Wait {
    enum class Kind { Socket, External } kind = Kind::Socket;
    bool write = false;                                    // Socket: writable, else readable
    std::optional<SteadyClock::time_point> deadline;       // none waits without end
    // External: given the resume call. Socket: when given, also given it, and whichever of
    // the socket, the deadline and that call comes first resumes the task.
    std::function<void(std::function<void()>)> arm;
  };

  Task(TaskStack stack, std::function<void()> body);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the task on the calling thread until it yields or ends. True when it has ended.
  bool Resume();
  bool Ended() const { return ended_; }
  const Wait& Waiting() const { return wait_; }
  // For the resumer: how the wait ended, read by the task once it runs again.
  void SetTimedOut(bool t) { timedOut_ = t; }
  // The stack, for reuse once the task has ended.
  TaskStack TakeStack();

  // The task running on this thread, or null outside any task.
  static Task* Current();
  // From inside the task: gives the thread back until the resumer resumes it. True when the
  // wait ended by its deadline.
  bool Yield(Wait w);

 private:
  static void entry(unsigned hi, unsigned lo);
  static void start(Task* t);
  void switchIn();
  void switchOut(bool last);

  TaskStack stack_;
  std::function<void()> body_;
  struct Contexts;  // the saved registers of the task and its resumer, and the sanitizers' notes
  std::unique_ptr<Contexts> ctx_;
  bool ended_ = false;
  bool timedOut_ = false;
  Wait wait_;
  Task* outer_ = nullptr;
};

// errno of the thread that calls it, found afresh each time. errno's place is the thread's own,
// and a compiler may keep it from one call to the next within a function; a task that yielded
// in between may run on another thread, so code on a task that waits in a loop reads errno
// through this.
int SysErrno();

// Waits until fd is ready (writable when write, else readable), the peer has gone or failed
// it, or deadline passes. On a task the thread is given back meanwhile; elsewhere it waits in
// poll(2). False when the deadline passed first.
bool AwaitSocket(int fd, bool write, std::optional<SteadyClock::time_point> deadline);

}  // namespace http::detail
