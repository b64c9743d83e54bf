#include "support/alt_stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/runtime.h"

namespace kivo::support {
namespace {

stack_t current_alt_stack() {
  stack_t now{};
  sigaltstack(nullptr, &now);
  return now;
}

bool has_large_alt_stack() {
  const stack_t now = current_alt_stack();
  return (now.ss_flags & SS_DISABLE) == 0 && now.ss_size >= ThreadAltStack::kSize;
}

TEST(ThreadAltStack, InstallsForItsLifeAndKeepsAStackTheThreadHad) {
  std::thread([] {
    // A new thread has none, or a small one of a sanitizer's.
    ASSERT_FALSE(has_large_alt_stack());
    const stack_t before = current_alt_stack();
    {
      ThreadAltStack outer;
      ASSERT_TRUE(outer.ok());
      EXPECT_TRUE(has_large_alt_stack());
      const void* installed = current_alt_stack().ss_sp;
      {
        ThreadAltStack inner;  // the thread has one: nothing new, nothing taken back
        EXPECT_TRUE(inner.ok());
      }
      EXPECT_EQ(current_alt_stack().ss_sp, installed);
    }
    EXPECT_EQ(current_alt_stack().ss_sp, before.ss_sp);
    EXPECT_EQ(current_alt_stack().ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
    {
      ThreadAltStack kept;
      kept.keep();
    }
    EXPECT_TRUE(has_large_alt_stack());
  }).join();
}

TEST(ThreadAltStack, EveryRuntimeWorkerHasOne) {
  // Core and extra workers alike: a blocked core worker makes the pool start an extra one.
  Runtime runtime(RuntimeOptions{.core_threads = 1, .max_threads = 2});
  std::atomic<bool> release{false};
  auto blocker = runtime.spawn([&] {
    while (!release.load()) std::this_thread::yield();
    return has_large_alt_stack();
  });
  auto other = runtime.spawn([] { return has_large_alt_stack(); });
  while (!other.is_finished()) std::this_thread::yield();
  release.store(true);
  while (!blocker.is_finished()) std::this_thread::yield();
  EXPECT_TRUE(blocker.join().value());
  EXPECT_TRUE(other.join().value());
}

}  // namespace
}  // namespace kivo::support
