// The engine's bounded pool of worker threads. A connection whose request head has arrived is
// a job here; the pool runs at most a fixed number of jobs at once, and at most a smaller
// number for any one account, so that no caller can take every worker. Private to the engine
// (src/http).
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace http::detail {

// A worker thread on a stack of its own. The C library keeps the stacks of ended threads it
// made for reuse, with every page a request once touched; a stack made here is unmapped whole
// once its thread has been joined.
struct Thread {
  pthread_t id{};
  void* stack = nullptr;  // the mapping, guard page included
  size_t size = 0;

  // A stack of stackSize bytes above a guard page.
  static base::Result<Thread> Make(size_t stackSize);
  // Runs fn(arg) on the stack; on failure the stack is freed.
  base::Status Run(void* (*fn)(void*), void* arg);
  // Waits for the thread to end and frees its stack.
  void Join();
};

class Pool {
 public:
  // Threads are started as jobs need them, up to workers, and kept until Stop.
  Pool(size_t workers, size_t perAccount, size_t stackSize);
  // Stops and joins the workers.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues job for account ("" counts against no account). Jobs run in the order they came,
  // except that a job whose account already holds perAccount workers waits for one of them
  // while later jobs of other accounts run. False when no worker exists and none could be
  // started: the job is then dropped without running.
  bool Push(std::string account, std::function<void()> job);

  // Threads started so far.
  size_t Threads() const;

  // Lets running jobs finish, then ends every worker; queued jobs that have not started are
  // run first. Later calls do nothing.
  void Stop();

 private:
  struct Job {
    std::string account;
    std::function<void()> run;
  };
  static void* threadMain(void* self);
  void work();
  // The first queued job allowed to run now, or end(); under mu_.
  std::deque<Job>::iterator eligible();

  const size_t workers_;
  const size_t perAccount_;
  const size_t stackSize_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::unordered_map<std::string, size_t> held_;  // workers each account holds now
  std::vector<Thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace http::detail
