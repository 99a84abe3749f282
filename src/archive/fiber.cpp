#include "archive/fiber.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <utility>

// AddressSanitizer follows the program's stack; it must be told of every switch to and from
// the fiber's own stack, or it mistakes one for the other.
#if defined(__SANITIZE_ADDRESS__)
#define VANTRY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTRY_ASAN 1
#endif
#endif
#ifdef VANTRY_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace archive {

namespace ctx = boost::context;

struct Fiber::State {
  std::function<void(Fiber&)> body;
  ctx::fiber self;    // the body, while it is paused
  ctx::fiber caller;  // who resumed it, while it runs
  // The two stacks, for the sanitizer.
  const void* stackBottom = nullptr;
  std::size_t stackSize = 0;
  const void* callerBottom = nullptr;
  std::size_t callerSize = 0;
};

namespace {

// A stack with a guard page below it, which records where it lies.
class Stack {
 public:
  Stack(std::size_t bytes, const void** bottom, std::size_t* size) : alloc_(bytes), bottom_(bottom), size_(size) {}
  ctx::stack_context allocate() {
    ctx::stack_context sc = alloc_.allocate();
    *bottom_ = static_cast<char*>(sc.sp) - sc.size;
    *size_ = sc.size;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept { alloc_.deallocate(sc); }

 private:
  ctx::protected_fixedsize_stack alloc_;
  const void** bottom_;
  std::size_t* size_;
};

#ifdef VANTRY_ASAN
void startSwitch(void** fake, const void* bottom, std::size_t size) {
  __sanitizer_start_switch_fiber(fake, bottom, size);
}
void finishSwitch(void* fake, const void** bottom, std::size_t* size) {
  __sanitizer_finish_switch_fiber(fake, bottom, size);
}
#else
void startSwitch(void**, const void*, std::size_t) {}
void finishSwitch(void*, const void**, std::size_t*) {}
#endif

}  // namespace

Fiber::Fiber(std::function<void(Fiber&)> body, std::size_t stackBytes) : s_(std::make_unique<State>()) {
  s_->body = std::move(body);
  State* s = s_.get();
  s_->self =
      ctx::fiber(std::allocator_arg, Stack(stackBytes, &s->stackBottom, &s->stackSize), [this, s](ctx::fiber&& caller) {
        finishSwitch(nullptr, &s->callerBottom, &s->callerSize);
        s->caller = std::move(caller);
        s->body(*this);
        ended_ = true;
                          // The stack is left for good: nothing of it is to be remembered.
        startSwitch(nullptr, s->callerBottom, s->callerSize);
        return std::move(s->caller);
      });
}

Fiber::~Fiber() = default;

void Fiber::Resume() {
  if (ended_) return;
  void* fake = nullptr;
  startSwitch(&fake, s_->stackBottom, s_->stackSize);
  s_->self = std::move(s_->self).resume();
  finishSwitch(fake, nullptr, nullptr);
}

void Fiber::Pause() {
  void* fake = nullptr;
  startSwitch(&fake, s_->callerBottom, s_->callerSize);
  s_->caller = std::move(s_->caller).resume();
  // The next Resume may come from another thread, on another stack.
  finishSwitch(fake, &s_->callerBottom, &s_->callerSize);
}

}  // namespace archive
