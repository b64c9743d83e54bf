#include "backtrace/crash_handler.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "backtrace/capture.h"
#include "backtrace/printer.h"
#include "support/alt_stack.h"
#include "support/mutex.h"
#include "support/panic.h"
#include "support/text.h"

namespace kivo::backtrace {

namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kMaxCrashFrames = 256;
// How long the report may take before the watchdog ends the process (see report_watchdog).
constexpr unsigned kDefaultReportTimeoutMs = 10000;
constexpr const char* kReportTimeoutVar = "KIVO_CRASH_REPORT_TIMEOUT_MS";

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
// Read when the handler is attached: the environment is not read inside a handler.
unsigned g_report_timeout_ms = kDefaultReportTimeoutMs;
// The signal being reported, for the watchdog; 0 before any crash.
std::atomic<int> g_crash_signal{0};
// Set when the watchdog first runs; a second run ends the process at once.
std::atomic<bool> g_watchdog_fired{false};
// Its address marks the SIGSEGV that asks the main thread to take its alternate stack.
char g_alt_stack_request = 0;
// The frames of the crash, captured before anything that may allocate, so that the watchdog can
// still show them when symbolising hangs.
std::array<std::uintptr_t, kMaxCrashFrames> g_crash_addresses{};
std::atomic<std::size_t> g_crash_address_count{0};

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

// `value` in hexadecimal with a "0x" prefix into `out`; returns the length. No allocation.
std::size_t format_hex(std::uintptr_t value, char (&out)[2 + 2 * sizeof(std::uintptr_t)]) {
  constexpr char kDigits[] = "0123456789abcdef";
  char reversed[2 * sizeof(std::uintptr_t)];
  std::size_t n = 0;
  do {
    reversed[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  out[0] = '0';
  out[1] = 'x';
  for (std::size_t i = 0; i < n; ++i) out[2 + i] = reversed[n - 1 - i];
  return 2 + n;
}

void die_by(int signal);

// Unblocks `signal` in the calling thread.
void unblock(int signal) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Starts (or restarts) the one-shot timer whose SIGALRM runs the watchdog.
void start_report_timer() {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(g_report_timeout_ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(g_report_timeout_ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// The report's watchdog, run as a SIGALRM handler when the report has not finished in time: a
// crash inside the allocator or the dynamic loader while it holds its lock leaves symbolising
// (which allocates and reads ELF files) waiting for ever, and standard error that takes nothing
// (a full pipe nobody reads) leaves the report's write(2) waiting for ever. It writes the captured
// frame addresses with nothing but write(2) and ends the process by the signal it was dying of.
// Those writes can wait on the same full pipe: the timer runs once more, SIGALRM is let into this
// thread, and the second run ends the process at once, on whichever thread it lands.
void report_watchdog(int /*signal*/) {
  if (g_watchdog_fired.exchange(true)) die_by(g_crash_signal.load());
  start_report_timer();
  unblock(SIGALRM);
  static constexpr std::string_view kNote =
      "\nkivo-fs: the backtrace could not be completed in time; frame addresses:\n";
  write_all(2, kNote);
  const std::size_t count = g_crash_address_count.load();
  for (std::size_t i = 0; i < count; ++i) {
    char hex[2 + 2 * sizeof(std::uintptr_t)];
    const std::size_t n = format_hex(g_crash_addresses[i], hex);
    write_all(2, "  ");
    write_all(2, std::string_view(hex, n));
    write_all(2, "\n");
  }
  die_by(g_crash_signal.load());
}

// Arms the watchdog for this report: SIGALRM, taken on the alternate stack and unblocked in this
// thread so that it arrives even where every other thread blocks it.
void arm_report_watchdog(int signal) {
  g_crash_signal.store(signal);
  if (g_report_timeout_ms == 0) return;
  struct sigaction watchdog {};
  watchdog.sa_handler = &report_watchdog;
  watchdog.sa_flags = SA_ONSTACK;
  sigfillset(&watchdog.sa_mask);
  sigaction(SIGALRM, &watchdog, nullptr);
  unblock(SIGALRM);
  start_report_timer();
}

// The report of a fatal signal: the header with one write, then the symbolised backtrace of
// this thread. Everything after the capture may allocate; the watchdog bounds it.
void crash_event_callback(const ucontext_t* context) {
  (void)!write(2, kCrashHeader.data(), kCrashHeader.size());
  g_crash_address_count.store(capture_addresses(g_crash_addresses));
  try {
    PrintOptions options = options_from_env();
    // A crash always shows its frames; the variables only add source lines.
    if (options.verbosity == Verbosity::Minimal) options.verbosity = Verbosity::Medium;
    std::vector<Frame> frames =
        symbolise(std::span(g_crash_addresses.data(), g_crash_address_count.load()));
    mark_signal_handler_frames(frames,
                               static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]));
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
  raise(signal);    // pending while the handler blocks it...
  unblock(signal);  // ...and delivered here
  // Still alive (a signal whose default is to continue cannot reach us): a returning fault
  // handler re-executes the faulting instruction under the default disposition.
}

// The request that request_main_thread_alt_stack sends: queued by this process, carrying our mark.
bool is_alt_stack_request(int signal, const siginfo_t* info) {
  return signal == SIGSEGV && info != nullptr && info->si_code == SI_QUEUE &&
         info->si_pid == getpid() && info->si_value.sival_ptr == &g_alt_stack_request;
}

// A stack overflow is reported on the thread's alternate stack, and the main thread of the process
// may never run this library (a worker thread alone loaded it): our own SIGSEGV handler, reached
// through a queued SIGSEGV that carries our mark, gives it one on that thread.
void request_main_thread_alt_stack() {
  const pid_t process = getpid();
  if (gettid() == process) return;  // attaching on the main thread gave it its stack
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  info.si_code = SI_QUEUE;
  info.si_pid = process;
  info.si_uid = getuid();
  info.si_value.sival_ptr = &g_alt_stack_request;
  // A main thread that is gone or cannot be reached keeps what it has.
  (void)syscall(SYS_rt_tgsigqueueinfo, process, process, SIGSEGV, &info);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (is_alt_stack_request(signal, info)) {
    // mmap, mprotect and sigaltstack are plain system calls, safe here; the thread keeps the
    // stack for good.
    support::ThreadAltStack alt_stack;
    alt_stack.keep();
    errno = saved_errno;
    return;
  }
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
  arm_report_watchdog(signal);
  crash_event_callback(static_cast<const ucontext_t*>(context));
  die_by(signal);
}

// Node.js unloads an add-on when the last environment that loaded it goes (a worker thread that
// alone required it), but the signal handlers, the panic hook and the runtime's threads point into
// this library's code: once they are in place the library stays mapped for the life of the
// process.
void keep_loaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&on_fatal_signal), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  // Not closed: the extra reference is the point.
  (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void restore_previous() {
  for (int signal : kFatalSignals) sigaction(signal, &g_previous[signal], nullptr);
}

struct Slot {
  support::Mutex mu;
  std::optional<CrashHandlerHandle> handle GUARDED_BY(mu);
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
  // The attaching thread keeps its stack for good: it may take a signal on it at any time.
  support::ThreadAltStack alt_stack;
  if (!alt_stack.ok()) {
    g_attached.store(false);
    return support::err(AttachError{AttachError::Kind::Io, alt_stack.error()});
  }
  alt_stack.keep();
  if (const char* timeout = std::getenv(kReportTimeoutVar)) {
    char* end = nullptr;
    // Digits only; a count past what the timer holds is held at the largest one (wrapped, 2^32
    // would read as 0 and switch the watchdog off).
    const unsigned long long ms = std::strtoull(timeout, &end, 10);
    if (*timeout >= '0' && *timeout <= '9' && end != timeout && *end == '\0') {
      g_report_timeout_ms = static_cast<unsigned>(
          std::min<unsigned long long>(ms, std::numeric_limits<unsigned>::max()));
    }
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
  request_main_thread_alt_stack();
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
    support::MutexLock lock(slot.mu);
    slot.handle.emplace(std::move(handle).value());
    keep_loaded();
  });
}

}  // namespace kivo::backtrace
