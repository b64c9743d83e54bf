/*
 * Tests the panic hook against the runtime, against report_current_exception and against
 * KIVO_CHECK. recording_hook copies into globals what each report carried: its message, the
 * reporting thread, and whether a location came with it. The fixture clears the hook after each
 * test, so no test's hook outlives it. The task test compares the join's fault with what the hook
 * saw, and the message test raises each kind of exception inside a catch block.
 */
#include "support/panic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/check.h"
#include "support/runtime.h"

namespace kivo::support {
namespace {

// What the recording hook saw; written by the hook, read after the join.
std::string g_seen_message;
std::thread::id g_seen_thread;
// Starts true, so the check that no location came passes only if the hook actually ran and got a
// null location.
bool g_seen_location = true;

void recording_hook(const PanicInfo& info) {
  g_seen_message = std::string(info.message);
  g_seen_thread = std::this_thread::get_id();
  g_seen_location = info.location != nullptr;
}

class PanicHookTest : public ::testing::Test {
 protected:
  void TearDown() override { set_panic_hook(nullptr); }
};

TEST_F(PanicHookTest, AFaultingTaskIsReportedOnTheThreadThatRanIt) {
  set_panic_hook(&recording_hook);
  Runtime runtime(RuntimeOptions{.core_threads = 1});
  std::thread::id body_thread;
  auto outcome = runtime
                     .spawn([&]() -> int {
                       body_thread = std::this_thread::get_id();
                       throw std::logic_error("inode table out of step");
                     })
                     .join();
  ASSERT_TRUE(outcome.is_err());
  EXPECT_EQ(outcome.error().message, "inode table out of step");
  EXPECT_EQ(g_seen_message, "inode table out of step");
  // The report comes from the thread that ran the body, not from this joining thread, because the
  // runtime reports while still inside its catch.
  EXPECT_EQ(g_seen_thread, body_thread);
  EXPECT_FALSE(g_seen_location);
}

struct NotAStandardException {};

TEST_F(PanicHookTest, ACaughtExceptionIsReportedByItsTypeAndMessage) {
  set_panic_hook(&recording_hook);
  const struct {
    void (*raise)();
    const char* message;
  } cases[] = {
      {[] { throw std::length_error("vector::reserve"); }, "std::length_error: vector::reserve"},
      {[] { throw std::bad_alloc(); }, "std::bad_alloc: std::bad_alloc"},
      {[] { throw NotAStandardException(); },
       "kivo::support::(anonymous namespace)::NotAStandardException"},
      {[] { throw 7; }, "int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared each round, so a message left by the previous case cannot make this one pass.
    g_seen_message.clear();
    try {
      c.raise();
    } catch (...) {
      report_current_exception();
    }
    EXPECT_EQ(g_seen_message, c.message);
    EXPECT_EQ(g_seen_thread, std::this_thread::get_id());
  }
  g_seen_message.clear();
  // With no exception being handled, the message falls back to "unknown fault".
  report_current_exception();  // outside a handler
  EXPECT_EQ(g_seen_message, "unknown fault");
  try {
    throw std::bad_alloc();
  } catch (...) {
    report_current_exception("writeText");
  }
  EXPECT_EQ(g_seen_message, "writeText: std::bad_alloc: std::bad_alloc");
}

void location_printing_hook(const PanicInfo& info) {
  std::fprintf(stderr, "hook: %.*s at line %u\n", static_cast<int>(info.message.size()),
               info.message.data(), info.location != nullptr ? info.location->line() : 0U);
}

TEST_F(PanicHookTest, AFailedCheckReportsItsMessageAndPlaceThenAborts) {
  set_panic_hook(&location_printing_hook);
  // The check on a line of its own: compilers differ on the line of a multi-line macro call.
  const unsigned line = __LINE__ + 1;
  const auto use_after_close = [] { KIVO_CHECK(false, "handle used after close"); };
  // EXPECT_DEATH runs the check in a child process and matches its stderr, so the hook must print
  // before the process aborts.
  EXPECT_DEATH(use_after_close(), "hook: handle used after close at line " + std::to_string(line));
}

}  // namespace
}  // namespace kivo::support
