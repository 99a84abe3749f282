#include "http/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

// macOS has no such hint: any private anonymous mapping may hold a thread's stack there.
#ifndef MAP_STACK
#define MAP_STACK 0
#endif

namespace http::detail {

namespace {

#if defined(MAP_STACK)
constexpr int kStackFlag = MAP_STACK;
#else
constexpr int kStackFlag = 0;  // macOS has no such flag; its stacks are plain mappings
#endif

}  // namespace

base::Result<Thread> Thread::Make(size_t stackSize) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  Thread t;
  t.size = (std::max<size_t>(stackSize, PTHREAD_STACK_MIN) + 2 * page - 1) / page * page;
  t.stack = ::mmap(nullptr, t.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kStackFlag, -1, 0);
  if (t.stack == MAP_FAILED) return base::FailErrno("mmap a worker stack");
  if (::mprotect(t.stack, page, PROT_NONE) != 0) {
    int code = errno;
    ::munmap(t.stack, t.size);
    return base::FailSys(code, "guard a worker stack");
  }
  return t;
}

base::Status Thread::Run(void* (*fn)(void*), void* arg) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstack(&attr, static_cast<char*>(stack) + page, size - page);
  if (rc == 0) rc = pthread_create(&id, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0) return {};
  ::munmap(stack, size);
  return base::FailSys(rc, "start a worker thread");
}

void Thread::Join() {
  pthread_join(id, nullptr);
  ::munmap(stack, size);
}

Pool::Pool(size_t workers, size_t perAccount, std::string shared, size_t sharedCap)
    : workers_(std::max<size_t>(workers, 1)),
      perAccount_(std::max<size_t>(perAccount, 1)),
      shared_(std::move(shared)),
      sharedCap_(std::max<size_t>(sharedCap, 1)) {}

bool Pool::mayTake(const std::string& account) const {
  if (taken_ >= workers_) return false;
  if (account.empty()) return true;
  auto it = held_.find(account);
  return it == held_.end() || it->second < capOf(account);
}

void Pool::take(const std::string& account) {
  taken_++;
  if (!account.empty()) held_[account]++;
}

bool Pool::TryTake(const std::string& account) {
  if (!mayTake(account)) return false;
  take(account);
  return true;
}

void Pool::Queue(std::string account, std::function<void()> job) {
  queue_.push_back({std::move(account), std::move(job)});
}

std::function<void()> Pool::Release(const std::string& account) {
  taken_--;
  if (!account.empty()) {
    auto it = held_.find(account);
    // The shared account, which the busiest callers use, keeps its entry.
    if (it != held_.end() && --it->second == 0 && account != shared_) held_.erase(it);
  }
  // Jobs run in the order they came, except that one whose account holds all it may waits
  // while later jobs of other accounts run.
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return mayTake(j.account); });
  if (it == queue_.end()) return {};
  std::function<void()> run = std::move(it->run);
  take(it->account);
  queue_.erase(it);
  return run;
}

}  // namespace http::detail
