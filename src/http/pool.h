// The engine's threads and its slots: the threads run the event loop and the requests' tasks;
// one set of slots bounds the requests in flight (each on a task of its own, which holds no
// thread while it waits), another the tasks that run on a thread at once, each with a cap per
// account and one shared cap for strangers and unknown callers. Private to the engine
// (src/http).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace http::detail {

// A thread on a stack of its own. The C library keeps the stacks of ended threads it made
// for reuse, with every page a request once touched; a stack made here is unmapped whole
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

// A set of slots. A job takes a slot before it runs and gives it back when it is done; at
// most `workers` slots are taken at once, at most `perAccount` by one account, and at most
// `shared` by the account named shared (the strangers' and unknown callers' common account),
// so that no caller takes every slot. A job that finds no slot waits in a queue (holding no
// thread) and is handed its slot when one comes free. Not thread-safe: the event loop calls it
// under its own lock.
class Pool {
 public:
  Pool(size_t workers, size_t perAccount, std::string shared = {}, size_t sharedCap = 0);

  // Takes a slot for account ("" counts against no account) when one may be taken now.
  bool TryTake(const std::string& account);
  // Queues job until a slot for account may be taken; the job then runs holding it.
  void Queue(std::string account, std::function<void()> job);
  // Gives back a slot of account. Returns the first queued job that may now run, its slot
  // already taken, or an empty function.
  std::function<void()> Release(const std::string& account);

  size_t Taken() const { return taken_; }

 private:
  struct Job {
    std::string account;
    std::function<void()> run;
  };
  bool mayTake(const std::string& account) const;
  void take(const std::string& account);

  size_t capOf(const std::string& account) const { return account == shared_ ? sharedCap_ : perAccount_; }

  const size_t workers_;
  const size_t perAccount_;
  const std::string shared_;
  const size_t sharedCap_;
  size_t taken_ = 0;
  std::deque<Job> queue_;
  std::unordered_map<std::string, size_t> held_;  // slots each account holds now
};

}  // namespace http::detail
