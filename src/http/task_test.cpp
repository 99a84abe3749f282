// A request's task on its own stack: one that yields on one thread and runs on in another,
// and the stacks that pass from task to task (under AddressSanitizer, with nothing of the
// frames that were on them).
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "http/task.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTRY_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTRY_TEST_ASAN 1
#endif
#if defined(VANTRY_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace http::detail {
namespace {

// Whether AddressSanitizer has anything of the stack noted as off limits; false without it.
bool Poisoned(const TaskStack& s) {
#if defined(VANTRY_TEST_ASAN)
  return __asan_region_is_poisoned(s.Bottom(), s.Usable()) != nullptr;
#else
  (void)s;
  return false;
#endif
}

// A frame with locals in memory (and so with red zones around them under AddressSanitizer)
// that waits while it is on the stack.
void WaitWithLocals(int& sum) {
  volatile unsigned char buf[512];
  for (size_t i = 0; i < sizeof buf; i++) buf[i] = static_cast<unsigned char>(i);
  (void)Task::Current()->Yield({.kind = Task::Wait::Kind::External, .write = false, .deadline = {}, .arm = {}});
  for (size_t i = 0; i < sizeof buf; i++) sum += buf[i];
  try {
    throw std::runtime_error("caught on the task");
  } catch (const std::exception&) {
    sum++;
  }
}

TEST(Task, RunsOnInAnotherThreadAndItsStackGoesToTheNextTaskClean) {
  auto stack = TaskStack::Make(256 * 1024);
  ASSERT_TRUE(stack);
  int sum = 0;
  std::thread::id ranOn;
  auto first = std::make_unique<Task>(*stack, [&] {
    WaitWithLocals(sum);
    ranOn = std::this_thread::get_id();
  });
  ASSERT_FALSE(first->Resume());
  std::thread([&] { EXPECT_TRUE(first->Resume()); }).join();
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(sum, 2 * (255 * 256 / 2) + 1);  // the bytes kept over the wait, and the catch
  TaskStack kept = first->TakeStack();
  first.reset();
  EXPECT_FALSE(Poisoned(kept));

  Task next(kept, [&] { WaitWithLocals(sum); });
  EXPECT_FALSE(next.Resume());
  EXPECT_TRUE(next.Resume());
}

TEST(Task, OneDestroyedBeforeItsEndLeavesNothingNotedOfItsStack) {
  auto stack = TaskStack::Make(256 * 1024);
  ASSERT_TRUE(stack);
  const TaskStack where = *stack;
  int sum = 0;
  {
    Task waiting(*stack, [&] { WaitWithLocals(sum); });
    ASSERT_FALSE(waiting.Resume());
#if defined(VANTRY_TEST_ASAN)
    EXPECT_TRUE(Poisoned(where)) << "the waiting frame's red zones are noted";
#endif
  }
  // The stack is unmapped; whatever is mapped there next starts from a clean shadow.
  EXPECT_FALSE(Poisoned(where));
  EXPECT_EQ(sum, 0);
}

}  // namespace
}  // namespace http::detail
