#if defined(__APPLE__) && !defined(_XOPEN_SOURCE)
#define _XOPEN_SOURCE 700  // the ucontext calls are declared only then
#define _DARWIN_C_SOURCE   // and, beside them, the system's own (MAP_ANONYMOUS, madvise)
#endif
#include "http/task.h"

#include "http/message.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTRY_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VANTRY_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTRY_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VANTRY_TSAN 1
#endif
#if defined(VANTRY_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VANTRY_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// The switch between stacks: on Linux x86-64 a few instructions of its own (no system call,
// and nothing the sanitizers intercept); elsewhere the C library's ucontext calls.
#if defined(__x86_64__) && defined(__linux__)
#define VANTRY_TASK_ASM 1
// Saves the callee-saved registers on the current stack, stores its pointer in *save and
// continues on the stack load (saved the same way, or made by Task's constructor).
extern "C" void vantry_task_switch(void** save, void* load);
// A new task's first frame: calls the function in r12 with the task in rbx.
extern "C" void vantry_task_start();
asm(R"(
  .text
  .globl vantry_task_switch
  .type vantry_task_switch,@function
vantry_task_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size vantry_task_switch,.-vantry_task_switch
  .globl vantry_task_start
  .type vantry_task_start,@function
vantry_task_start:
  movq %rbx, %rdi
  callq *%r12
  ud2
  .size vantry_task_start,.-vantry_task_start
)");
#else
#include <ucontext.h>
#if defined(__APPLE__)
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
#endif

namespace http::detail {

namespace {

thread_local Task* current = nullptr;

size_t pageSize() { return size_t(::sysconf(_SC_PAGESIZE)); }

#if defined(VANTRY_TASK_ASM)
void jumpTo(void** save, void** load) { vantry_task_switch(save, *load); }
#else
void jumpTo(ucontext_t* save, ucontext_t* load) { ::swapcontext(save, load); }
#endif

}  // namespace

struct Task::Contexts {
#if defined(VANTRY_TASK_ASM)
  void* task = nullptr;  // the saved stack pointers
  void* caller = nullptr;
#else
  ucontext_t task{}, caller{};
#endif
  // What the sanitizers are told of the switches between stacks.
  void* fakeStack = nullptr;
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
  void* tsanFiber = nullptr;
  void* tsanCaller = nullptr;
};

base::Result<TaskStack> TaskStack::Make(size_t stackSize) {
  const size_t page = pageSize();
  TaskStack s;
  s.size = (std::max<size_t>(stackSize, 64 * 1024) + 2 * page - 1) / page * page;
  s.map = ::mmap(nullptr, s.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (s.map == MAP_FAILED) {
    s.map = nullptr;
    return base::FailErrno("mmap a task stack");
  }
  if (::mprotect(s.map, page, PROT_NONE) != 0) {
    int code = errno;
    ::munmap(s.map, s.size);
    return base::FailSys(code, "guard a task stack");
  }
  return s;
}

void* TaskStack::Bottom() const { return static_cast<char*>(map) + pageSize(); }
size_t TaskStack::Usable() const { return size - pageSize(); }

void TaskStack::Release() const {
  if (map) (void)::madvise(Bottom(), Usable(), MADV_DONTNEED);
}

// What AddressSanitizer notes of a stack (the red zones around the locals of the frames on it)
// stays in its shadow after the memory is reused or unmapped: a frame clears its notes only
// when it returns, and the runtime clears none when a mapping goes or comes. A stack whose
// task was destroyed before it ended keeps the notes of every frame it had, and a later
// mapping at the same addresses (the next stack) would inherit them: each new task, and each
// mapping given back, starts from a clean shadow.
void TaskStack::Unpoison() const {
#if defined(VANTRY_ASAN)
  if (map) __asan_unpoison_memory_region(Bottom(), Usable());
#endif
}

void TaskStack::Free() {
  Unpoison();
  if (map) ::munmap(map, size);
  map = nullptr;
}

Task::Task(TaskStack stack, std::function<void()> body)
    : stack_(stack), body_(std::move(body)), ctx_(std::make_unique<Contexts>()) {
  stack_.Unpoison();
#if defined(VANTRY_TASK_ASM)
  // The frame vantry_task_switch pops: r15, r14, r13, r12 (the function), rbx (the task), rbp
  // (none, which ends a backtrace) and the return address; the function is then called on a
  // stack aligned as the ABI wants.
  auto top = (uintptr_t(stack_.Bottom()) + stack_.Usable()) & ~uintptr_t(15);
  auto* frame = reinterpret_cast<uintptr_t*>(top - 72);
  frame[0] = frame[1] = frame[2] = 0;
  frame[3] = uintptr_t(&Task::start);
  frame[4] = uintptr_t(this);
  frame[5] = 0;
  frame[6] = uintptr_t(&vantry_task_start);
  ctx_->task = frame;
#else
  ::getcontext(&ctx_->task);
  ctx_->task.uc_stack.ss_sp = stack_.Bottom();
  ctx_->task.uc_stack.ss_size = stack_.Usable();
  ctx_->task.uc_link = nullptr;
  const auto self = uintptr_t(this);
  ::makecontext(&ctx_->task, reinterpret_cast<void (*)()>(&Task::entry), 2, unsigned(self >> 32),
                unsigned(self & 0xffffffffu));
#endif
#if defined(VANTRY_TSAN)
  ctx_->tsanFiber = __tsan_create_fiber(0);
#endif
}

Task::~Task() {
#if defined(VANTRY_TSAN)
  if (ctx_->tsanFiber) __tsan_destroy_fiber(ctx_->tsanFiber);
#endif
  stack_.Free();
}

TaskStack Task::TakeStack() {
  TaskStack s = stack_;
  stack_ = {};
  return s;
}

Task* Task::Current() { return current; }

void Task::entry(unsigned hi, unsigned lo) { start(reinterpret_cast<Task*>((uintptr_t(hi) << 32) | uintptr_t(lo))); }

void Task::start(Task* t) {
  t->switchIn();
  try {
    t->body_();
  } catch (...) {
    // The body is the engine's own and catches what handlers throw; nothing may unwind past
    // the task's first frame.
  }
  t->ended_ = true;
  t->switchOut(true);
}

bool Task::Resume() {
  outer_ = current;
  current = this;
#if defined(VANTRY_TSAN)
  ctx_->tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(ctx_->tsanFiber, 0);
#endif
#if defined(VANTRY_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_.Bottom(), stack_.Usable());
#endif
  jumpTo(&ctx_->caller, &ctx_->task);
#if defined(VANTRY_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = outer_;
  return ended_;
}

void Task::switchIn() {
#if defined(VANTRY_ASAN)
  __sanitizer_finish_switch_fiber(ctx_->fakeStack, &ctx_->callerBottom, &ctx_->callerSize);
#endif
}

void Task::switchOut(bool last) {
#if defined(VANTRY_ASAN)
  __sanitizer_start_switch_fiber(last ? nullptr : &ctx_->fakeStack, ctx_->callerBottom, ctx_->callerSize);
#else
  (void)last;
#endif
#if defined(VANTRY_TSAN)
  __tsan_switch_to_fiber(ctx_->tsanCaller, 0);
#endif
  jumpTo(&ctx_->task, &ctx_->caller);
}

bool Task::Yield(Wait w) {
  wait_ = std::move(w);
  timedOut_ = false;
  switchOut(false);
  switchIn();
  wait_ = {};
  return timedOut_;
}

__attribute__((noinline)) int SysErrno() {
  int code = errno;
  asm volatile("" ::: "memory");  // nothing of the call is folded into its caller
  return code;
}

bool AwaitSocket(int fd, bool write, std::optional<SteadyClock::time_point> deadline) {
  if (Task* t = Task::Current()) {
    if (deadline && *deadline <= SteadyClock::now()) return false;
    return !t->Yield({.kind = Task::Wait::Kind::Socket, .write = write, .deadline = deadline, .arm = {}});
  }
  pollfd p{fd, short(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      ms = int(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

}  // namespace http::detail

namespace http {

void Suspend(const std::function<void(std::function<void()>)>& arm, std::optional<SteadyTime> deadline) {
  if (detail::Task* t = detail::Task::Current()) {
    (void)t->Yield({.kind = detail::Task::Wait::Kind::External, .write = false, .deadline = deadline, .arm = arm});
    return;
  }
  // Shared with the wake-up, which may still come after a wait that ended by its deadline.
  struct Woken {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto woken = std::make_shared<Woken>();
  arm([woken] {
    std::lock_guard lock(woken->mu);
    woken->done = true;
    woken->cv.notify_all();
  });
  std::unique_lock lock(woken->mu);
  if (deadline) {
    woken->cv.wait_until(lock, *deadline, [&] { return woken->done; });
  } else {
    woken->cv.wait(lock, [&] { return woken->done; });
  }
}

}  // namespace http
