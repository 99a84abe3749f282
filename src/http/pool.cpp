#include "http/pool.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"

namespace http::detail {

base::Result<Thread> Thread::Make(size_t stackSize) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  Thread t;
  t.size = (std::max<size_t>(stackSize, PTHREAD_STACK_MIN) + 2 * page - 1) / page * page;
  t.stack = ::mmap(nullptr, t.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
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

Pool::Pool(size_t workers, size_t perAccount, size_t stackSize)
    : workers_(std::max<size_t>(workers, 1)), perAccount_(std::max<size_t>(perAccount, 1)), stackSize_(stackSize) {}

Pool::~Pool() { Stop(); }

size_t Pool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::deque<Pool::Job>::iterator Pool::eligible() {
  return std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) {
    if (j.account.empty()) return true;
    auto it = held_.find(j.account);
    return it == held_.end() || it->second < perAccount_;
  });
}

bool Pool::Push(std::string account, std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back({std::move(account), std::move(job)});
  // Idle workers each take one queued job; a thread is started only for jobs beyond them.
  if (queue_.size() <= idle_ || threads_.size() >= workers_) {
    cv_.notify_one();
    return true;
  }
  auto t = Thread::Make(stackSize_);
  base::Status started = t ? t->Run(threadMain, this) : std::unexpected(t.error());
  if (started) {
    threads_.push_back(*t);
    return true;
  }
  if (threads_.empty()) {
    queue_.pop_back();
    lock.unlock();
    base::Logf("http: cannot start a worker: {}", started.error().text);
    return false;
  }
  return true;  // a worker that exists takes it in turn
}

void* Pool::threadMain(void* self) {
  // Signals go to the program's own threads; a worker never takes one, and a SIGPIPE from
  // sendfile(2) on a broken connection stays pending here instead of killing the process.
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  static_cast<Pool*>(self)->work();
  return nullptr;
}

void Pool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = eligible();
    if (it == queue_.end()) {
      if (stopping_ && queue_.empty()) return;
      idle_++;
      cv_.wait(lock);
      idle_--;
      continue;
    }
    Job job = std::move(*it);
    queue_.erase(it);
    if (!job.account.empty()) held_[job.account]++;
    lock.unlock();
    job.run();
    job.run = nullptr;  // whatever the job holds goes before the next one starts
    lock.lock();
    if (!job.account.empty() && --held_[job.account] == 0) held_.erase(job.account);
    // A job that waited for this account's worker may be taken by an idle worker as well.
    if (!queue_.empty()) cv_.notify_one();
  }
}

void Pool::Stop() {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    cv_.notify_all();
  }
  for (Thread& t : threads) t.Join();
}

}  // namespace http::detail
