#include "backtrace/crash_handler.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "backtrace/capture.h"
#include "backtrace/printer.h"
#include "support/panic.h"
#include "support/text.h"

namespace kivo::backtrace {

namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackSize = std::size_t{8} << 20;
constexpr std::size_t kMaxCrashFrames = 256;

std::atomic<bool> g_attached{false};
// The dispositions our handler replaced, by signal number: written by attach before the handler
// is installed, read by the handler.
std::array<struct sigaction, NSIG> g_previous{};
// The thread that is writing the crash report; 0 before any crash.
std::atomic<pid_t> g_reporting_thread{0};
// Our disposition, written by attach before it is installed, read by the handler.
struct sigaction g_ours {};
// The panic report's colour, decided once when the hook is installed.
std::atomic<bool> g_panic_colour{false};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void report_panic_to_stderr(const support::PanicInfo& info) {
  PrintOptions options{g_panic_colour.load(), verbosity_from_env(), show_hidden_from_env()};
  std::vector<Frame> frames;
  if (options.verbosity != Verbosity::Minimal) frames = capture_frames();
  write_all(2, format_panic_report(info, frames, options));
}

// The report of a fatal signal: the header with one write, then the symbolised backtrace of
// this thread. Everything after the header may allocate (see the header comment).
void crash_event_callback(const ucontext_t* context) {
  (void)!write(2, kCrashHeader.data(), kCrashHeader.size());
  std::array<std::uintptr_t, kMaxCrashFrames> addresses;
  std::size_t count = capture_addresses(addresses);
  try {
    PrintOptions options = options_from_env();
    // A crash always shows its frames; the variables only add source lines.
    if (options.verbosity == Verbosity::Minimal) options.verbosity = Verbosity::Medium;
    std::vector<Frame> frames = symbolise(std::span(addresses.data(), count));
    // Everything above the interrupted instruction is this handler and the signal trampoline.
    const auto interrupted = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].address == interrupted) {
        for (std::size_t j = 0; j < i; ++j) frames[j].in_signal_handler = true;
        break;
      }
    }
    write_all(2, format_backtrace(frames, options));
  } catch (...) {
    // Out of memory while reporting: the header stands alone.
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_fatal_signal;
}

// Calls the handler that was installed before ours, as the kernel would have; true when it
// handled the fault. One that declines either resets the disposition (so that the fault repeats
// with it once it returns) or raises the signal again: both are visible afterwards.
bool previous_handled(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[signal];
  const bool with_info = (previous.sa_flags & SA_SIGINFO) != 0;
  if (!with_info && (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN)) {
    return false;
  }
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &saved);
  if (with_info) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return is_ours(now) && sigismember(&pending, signal) == 0;
}

// Ends the process by `signal` with its default action.
void die_by(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);                                 // pending while the handler blocks it...
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // ...and delivered here
  // Still alive (a signal whose default is to continue cannot reach us): a returning fault
  // handler re-executes the faulting instruction under the default disposition.
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const pid_t self = gettid();
  // The process is ending with another thread's report: wait for it, without asking the previous
  // handler (which may reset the disposition and end the process mid-report).
  const pid_t reporting = g_reporting_thread.load();
  if (reporting != 0 && reporting != self) {
    for (;;) pause();
  }
  if (previous_handled(signal, info, context)) {
    errno = saved_errno;
    return;
  }
  // A previous handler that declined may have reset the disposition to the default: put ours back
  // so that a fault on another thread while this report is written waits above instead of ending
  // the process at once. This thread's own pending signal stays blocked until die_by.
  sigaction(signal, &g_ours, nullptr);
  pid_t reporter = 0;
  if (!g_reporting_thread.compare_exchange_strong(reporter, self)) {
    // Another thread is reporting and will end the process; a fault inside our own report ends
    // it at once.
    if (reporter != self) {
      for (;;) pause();
    }
    die_by(signal);
    return;
  }
  crash_event_callback(static_cast<const ucontext_t*>(context));
  die_by(signal);
}

// Gives the calling thread an alternate signal stack of kAltStackSize (with a guard page below
// it) unless it has one at least that large. The mapping is never released: the thread may take
// a signal on it at any time.
bool ensure_alt_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return false;
  if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAltStackSize) return true;
  const std::size_t guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  if (mprotect(mapping, guard, PROT_NONE) != 0) {
    munmap(mapping, kAltStackSize + guard);
    return false;
  }
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mapping) + guard;
  ours.ss_size = kAltStackSize;
  ours.ss_flags = 0;
  if (sigaltstack(&ours, nullptr) != 0) {
    munmap(mapping, kAltStackSize + guard);
    return false;
  }
  return true;
}

void restore_previous() {
  for (int signal : kFatalSignals) sigaction(signal, &g_previous[signal], nullptr);
}

struct Slot {
  std::mutex mu;
  std::optional<CrashHandlerHandle> handle;  // guarded by mu
};

// Never destroyed: the handler stays attached through static destruction and exit.
Slot& crash_handler_slot() {
  alignas(Slot) static unsigned char storage[sizeof(Slot)];
  static Slot* slot = ::new (storage) Slot();
  return *slot;
}

}  // namespace

std::string debug_string(const AttachError& error, bool /*pretty*/) {
  switch (error.kind) {
    case AttachError::Kind::HandlerAlreadyInstalled:
      return "HandlerAlreadyInstalled";
    case AttachError::Kind::Io:
      break;
  }
  return "Io { errno: " + std::to_string(error.error_number) +
         ", message: " + support::debug_quoted(std::strerror(error.error_number)) + " }";
}

CrashHandlerHandle::CrashHandlerHandle(CrashHandlerHandle&& other) noexcept
    : attached_(std::exchange(other.attached_, false)) {}

CrashHandlerHandle& CrashHandlerHandle::operator=(CrashHandlerHandle&& other) noexcept {
  if (this != &other) {
    if (attached_) {
      restore_previous();
      g_attached.store(false);
    }
    attached_ = std::exchange(other.attached_, false);
  }
  return *this;
}

CrashHandlerHandle::~CrashHandlerHandle() {
  if (!attached_) return;
  restore_previous();
  g_attached.store(false);
}

support::Result<CrashHandlerHandle, AttachError> CrashHandlerHandle::attach() {
  if (g_attached.exchange(true)) {
    return support::err(AttachError{AttachError::Kind::HandlerAlreadyInstalled, 0});
  }
  if (!ensure_alt_stack()) {
    int error_number = errno;
    g_attached.store(false);
    return support::err(AttachError{AttachError::Kind::Io, error_number});
  }
  struct sigaction ours {};
  ours.sa_sigaction = &on_fatal_signal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // One report at a time per thread: the other fatal signals wait while ours runs.
  sigemptyset(&ours.sa_mask);
  for (int signal : kFatalSignals) sigaddset(&ours.sa_mask, signal);
  g_ours = ours;
  // Keep the previous dispositions before any of ours can run.
  for (int signal : kFatalSignals) {
    if (sigaction(signal, nullptr, &g_previous[signal]) != 0) {
      int error_number = errno;
      g_attached.store(false);
      return support::err(AttachError{AttachError::Kind::Io, error_number});
    }
  }
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (sigaction(kFatalSignals[i], &ours, nullptr) != 0) {
      int error_number = errno;
      for (std::size_t j = 0; j < i; ++j) {
        sigaction(kFatalSignals[j], &g_previous[kFatalSignals[j]], nullptr);
      }
      g_attached.store(false);
      return support::err(AttachError{AttachError::Kind::Io, error_number});
    }
  }
  CrashHandlerHandle handle;
  handle.attached_ = true;
  return handle;
}

void install_panic_hook() {
  g_panic_colour.store(colour_from_env());
  support::set_panic_hook(&report_panic_to_stderr);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_panic_hook();
    auto handle = CrashHandlerHandle::attach();
    if (handle.is_err()) {
      // A panic inside a load-time initialiser, which cannot unwind: report it and abort.
      const std::source_location where = std::source_location::current();
      const std::string message = "failed to attach crash handler: " + debug_string(handle.error());
      support::report_panic(support::PanicInfo{message, &where});
      std::abort();
    }
    Slot& slot = crash_handler_slot();
    std::lock_guard lock(slot.mu);
    slot.handle.emplace(std::move(handle).value());
  });
}

}  // namespace kivo::backtrace
