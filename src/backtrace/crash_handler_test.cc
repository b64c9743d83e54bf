#include "backtrace/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/runtime.h"

// The crashing code sits outside kivo::backtrace, whose frames the report folds as its own.
namespace kivo::crash_site {
namespace {

// An address in the first page, which is never mapped; not null, so that UBSan's null check (in
// sanitizer builds) leaves the fault to the hardware.
volatile std::uintptr_t g_unmapped_address = 16;

[[gnu::noinline]] void write_to_unmapped_page() {
  *reinterpret_cast<volatile int*>(g_unmapped_address) = 1;
}

// A handler installed before ours that declines a fault the way Node's does for a fault outside
// WebAssembly: it resets the disposition and returns, so that the fault repeats.
void declining_handler(int signal, siginfo_t*, void*) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
}

// A handler installed before ours that declines by raising the signal again and returning,
// leaving the disposition as it is: the signal is pending once it returns. Called a second time,
// it shows that its decline was taken for handling (the fault came back); it exits then rather
// than loop.
void reraising_handler(int signal, siginfo_t*, void*) {
  static volatile sig_atomic_t calls = 0;
  calls = calls + 1;
  if (calls > 1) std::_Exit(4);
  raise(signal);
}

enum class Before { Default, Declining, Reraising };

// Runs in the death-test child: sets up what was there before, attaches, then crashes.
[[noreturn]] void attach_and_crash(Before before, int signal) {
  struct sigaction previous {};
  if (before == Before::Declining || before == Before::Reraising) {
    previous.sa_sigaction = before == Before::Declining ? &declining_handler : &reraising_handler;
    previous.sa_flags = SA_SIGINFO;
  } else {
    previous.sa_handler = SIG_DFL;
  }
  sigaction(signal, &previous, nullptr);
  auto handle = backtrace::CrashHandlerHandle::attach();
  if (handle.is_err()) std::_Exit(3);
  if (signal == SIGSEGV) write_to_unmapped_page();
  std::abort();
}

// Recurses until the stack runs out: a live local in every frame and work after the call keep
// each frame on the stack.
volatile int g_no_depth = -1;  // never reached; keeps the recursion from being provably endless

[[gnu::noinline]] int overflow_stack(int depth) {
  if (depth == g_no_depth) return 0;
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return overflow_stack(depth + 1) + pad[0];
}

// Attaches on this thread, then overflows the stack of a runtime worker: the report needs the
// worker's own alternate stack.
[[noreturn]] void attach_and_overflow_on_a_worker() {
  auto handle = backtrace::CrashHandlerHandle::attach();
  if (handle.is_err()) std::_Exit(3);
  support::Runtime runtime(support::RuntimeOptions{.core_threads = 1});
  auto task = runtime.spawn([] { return overflow_stack(0); });
  // Never joined: a join could run the task on this thread instead.
  for (;;) pause();
}

// Attaches on another thread, which then ends, and overflows the stack of this one, the process's
// main thread, which never attached.
[[noreturn]] void attach_elsewhere_and_overflow_here() {
  std::optional<backtrace::CrashHandlerHandle> kept;
  std::thread([&kept] {
    auto handle = backtrace::CrashHandlerHandle::attach();
    if (handle.is_err()) std::_Exit(3);
    kept.emplace(std::move(handle).value());
  }).join();
  overflow_stack(0);
  std::_Exit(5);
}

}  // namespace
}  // namespace kivo::crash_site

namespace kivo::backtrace {
namespace {

// The sanitizer in the build: gcc defines __SANITIZE_*__, clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KIVO_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_UNDER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KIVO_UNDER_TSAN 1
#endif

// ThreadSanitizer keeps its own wrapper installed for every signal and never carries out the
// default disposition that a handler restores, so a child that should die by its signal spins on
// the fault instead.
#if defined(KIVO_UNDER_TSAN)
#define SKIP_DEATH_BY_SIGNAL_UNDER_TSAN() \
  GTEST_SKIP() << "ThreadSanitizer does not deliver a restored default disposition"
#else
#define SKIP_DEATH_BY_SIGNAL_UNDER_TSAN() (void)0
#endif

using crash_site::attach_and_crash;
using crash_site::Before;

const char* const kReport =
    "Fatal crash — backtrace:.*BACKTRACE.*kivo::crash_site::\\(anonymous namespace\\)::"
    "attach_and_crash.*crash_handler_test.cc:";

TEST(CrashHandlerDeathTest, ReportsThenDiesByTheSignal) {
  SKIP_DEATH_BY_SIGNAL_UNDER_TSAN();
  struct Case {
    Before before;
    int signal;
  };
  for (Case c : {Case{Before::Default, SIGSEGV}, Case{Before::Declining, SIGSEGV},
                 Case{Before::Reraising, SIGSEGV}, Case{Before::Reraising, SIGABRT},
                 Case{Before::Default, SIGABRT}}) {
    EXPECT_EXIT(attach_and_crash(c.before, c.signal), ::testing::KilledBySignal(c.signal), kReport)
        << "signal " << c.signal;
  }
}

TEST(CrashHandlerDeathTest, AStackOverflowOnARuntimeWorkerIsReported) {
  SKIP_DEATH_BY_SIGNAL_UNDER_TSAN();
#if defined(KIVO_UNDER_ASAN)
  // AddressSanitizer's handler, the one before ours, reports the overflow itself and exits.
  GTEST_SKIP() << "AddressSanitizer handles a stack overflow itself";
#endif
  EXPECT_EXIT(crash_site::attach_and_overflow_on_a_worker(), ::testing::KilledBySignal(SIGSEGV),
              "Fatal crash — backtrace:.*BACKTRACE.*kivo::crash_site::\\(anonymous "
              "namespace\\)::overflow_stack");
}

TEST(CrashHandlerDeathTest, AStackOverflowOnTheMainThreadIsReportedWhenAnotherThreadAttached) {
  SKIP_DEATH_BY_SIGNAL_UNDER_TSAN();
#if defined(KIVO_UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer handles a stack overflow itself";
#endif
  EXPECT_EXIT(crash_site::attach_elsewhere_and_overflow_here(), ::testing::KilledBySignal(SIGSEGV),
              "Fatal crash — backtrace:.*BACKTRACE.*kivo::crash_site::\\(anonymous "
              "namespace\\)::overflow_stack");
}

TEST(CrashHandlerDeathTest, TheHeaderIsOneWriteAndKeepsItsColourUnderNoColor) {
  SKIP_DEATH_BY_SIGNAL_UNDER_TSAN();
  // The report's bytes on a pipe, checked exactly: the header first, then no colour code.
  EXPECT_EXIT(
      {
        setenv("NO_COLOR", "1", 1);
        attach_and_crash(Before::Default, SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT),
      "^\n\x1b\\[1;31mFatal crash — backtrace:\x1b\\[0m\n\n[^\x1b]*$");
}

TEST(CrashHandlerDeathTest, AFailedAttachAtInstallIsAPanicThatAborts) {
  SKIP_DEATH_BY_SIGNAL_UNDER_TSAN();
  EXPECT_EXIT(
      {
        auto earlier = CrashHandlerHandle::attach();
        if (earlier.is_err()) std::_Exit(3);
        install();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^The application panicked \\(crashed\\)\\.\n"
      "Message:  failed to attach crash handler: HandlerAlreadyInstalled\n"
      "Location: [^\n]*crash_handler\\.cc:[0-9]+\n");
}

// A page that faults until the handler before ours makes it writable: that handler handles the
// fault, so ours must stay silent and let the write go on.
char* g_guarded_page = nullptr;
int g_fixes = 0;

void fixing_handler(int, siginfo_t* info, void*) {
  char* address = static_cast<char*>(info->si_addr);
  if (address >= g_guarded_page && address < g_guarded_page + getpagesize()) {
    mprotect(g_guarded_page, getpagesize(), PROT_READ | PROT_WRITE);
    ++g_fixes;
  }
}

TEST(CrashHandler, AFaultThatTheEarlierHandlerHandlesGoesOn) {
  struct sigaction fixing {};
  fixing.sa_sigaction = &fixing_handler;
  fixing.sa_flags = SA_SIGINFO;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGSEGV, &fixing, &saved), 0);
  void* page = mmap(nullptr, getpagesize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  g_guarded_page = static_cast<char*>(page);
  {
    auto handle = CrashHandlerHandle::attach();
    ASSERT_TRUE(handle.ok());
    for (int i = 0; i < 3; ++i) {
      mprotect(page, getpagesize(), PROT_NONE);
      static_cast<volatile char*>(page)[0] = static_cast<char>(i + 1);
    }
    EXPECT_EQ(g_fixes, 3);
    EXPECT_EQ(static_cast<volatile char*>(page)[0], 3);
  }
  // Dropping the handle put the earlier handler back.
  struct sigaction now {};
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_sigaction, &fixing_handler);
  sigaction(SIGSEGV, &saved, nullptr);
  munmap(page, getpagesize());
}

TEST(CrashHandler, AttachesOnceAtATime) {
  auto first = CrashHandlerHandle::attach();
  ASSERT_TRUE(first.ok());
  auto second = CrashHandlerHandle::attach();
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(debug_string(second.error()), "HandlerAlreadyInstalled");
  { CrashHandlerHandle dropped = std::move(first).value(); }
  EXPECT_TRUE(CrashHandlerHandle::attach().ok());
}

}  // namespace
}  // namespace kivo::backtrace
