// A mutex whose locking rules the compiler checks: with clang's -Wthread-safety, a member
// marked BASE_GUARDED_BY(mu) may be touched only while mu is held, and a function marked
// BASE_REQUIRES(mu) called only so. Other compilers see a plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define BASE_TSA(x) __attribute__((x))
#else
#define BASE_TSA(x)
#endif

#define BASE_CAPABILITY(name) BASE_TSA(capability(name))
#define BASE_SCOPED_CAPABILITY BASE_TSA(scoped_lockable)
#define BASE_GUARDED_BY(mu) BASE_TSA(guarded_by(mu))
#define BASE_PT_GUARDED_BY(mu) BASE_TSA(pt_guarded_by(mu))
#define BASE_REQUIRES(...) BASE_TSA(requires_capability(__VA_ARGS__))
#define BASE_EXCLUDES(...) BASE_TSA(locks_excluded(__VA_ARGS__))
#define BASE_ACQUIRE(...) BASE_TSA(acquire_capability(__VA_ARGS__))
#define BASE_RELEASE(...) BASE_TSA(release_capability(__VA_ARGS__))
#define BASE_NO_THREAD_SAFETY_ANALYSIS BASE_TSA(no_thread_safety_analysis)

namespace base {

class BASE_CAPABILITY("mutex") Mutex {
 public:
  void lock() BASE_ACQUIRE() { mu_.lock(); }
  void unlock() BASE_RELEASE() { mu_.unlock(); }
  // For a condition variable: the mutex underneath (waits are not checked).
  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds mu for its scope; Unlock and Lock release and take it again within the scope.
class BASE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) BASE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() BASE_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() BASE_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() BASE_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace base
