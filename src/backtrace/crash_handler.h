#pragma once
// The process's crash reporting: the panic hook and the fatal-signal handler.
//
// The handler takes SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an 8 MiB alternate stack
// (symbolising needs far more than the usual 64 KiB); the attaching thread gets one here, the
// process's main thread too (asked with a marked SIGSEGV that our handler answers, when another
// thread attaches), and every thread of the task runtime gets its own (support/alt_stack.h).
// Other threads, which this library neither started nor ran on, are out of reach. Whatever
// handler was installed before it (Node's, which turns WebAssembly bounds faults into JavaScript
// exceptions) is called first; only when that one does not handle the fault does ours write the
// crash header and the backtrace to standard error, then restore the default disposition and
// raise the signal again, so the process dies by it exactly as it would have without us.
//
// Signal safety: the header is one write(2) of a constant, the report is claimed with one atomic
// exchange and the frame addresses are captured into static storage, all without allocating.
// Symbolising (libdw reads the ELF files and allocates) and formatting (allocates) are not safe:
// a crash inside the allocator or the dynamic loader while it holds its lock would leave them
// waiting for ever, and so would standard error that takes nothing (a full pipe nobody reads). A
// watchdog bounds them: SIGALRM, armed when the report begins, writes the captured addresses
// with write(2) alone and ends the process by the original signal after
// KIVO_CRASH_REPORT_TIMEOUT_MS milliseconds (default 10000; 0: no watchdog), read at attach; when
// those writes wait too, the next expiry ends the process at once. A second fault inside the
// report kills the process by that signal at once (the faulting signal is blocked in the handler).
//
// Once installed, the library stays loaded for the life of the process (Node.js would otherwise
// unmap it when a worker thread that alone loaded it ends, leaving the handlers pointing at
// nothing).

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kivo::backtrace {

// Written to file descriptor 2 first, with one write(2): a blank line, "Fatal crash — backtrace:"
// in bold red, a colour reset and an empty line. It keeps its colour whatever the colour rule.
inline constexpr std::string_view kCrashHeader =
    "\n\x1b[1;31mFatal crash \xE2\x80\x94 backtrace:\x1b[0m\n\n";
static_assert(kCrashHeader.size() == 40);

struct AttachError {
  enum class Kind { HandlerAlreadyInstalled, Io };
  Kind kind = Kind::Io;
  int error_number = 0;  // for Io: the errno of the failed call
};

// Debug form: HandlerAlreadyInstalled, or Io(Os { code: N, message: "..." }).
std::string debug_string(const AttachError& error, bool pretty = false);

// An attached fatal-signal handler. Dropping it restores the dispositions it replaced.
class CrashHandlerHandle {
 public:
  CrashHandlerHandle(CrashHandlerHandle&& other) noexcept;
  CrashHandlerHandle& operator=(CrashHandlerHandle&& other) noexcept;
  CrashHandlerHandle(const CrashHandlerHandle&) = delete;
  CrashHandlerHandle& operator=(const CrashHandlerHandle&) = delete;
  ~CrashHandlerHandle();

  // Attaches the handler for the process. Fails when it is already attached or a sigaction or
  // sigaltstack call fails (then nothing stays changed).
  static support::Result<CrashHandlerHandle, AttachError> attach();

 private:
  CrashHandlerHandle() = default;
  bool attached_ = false;
};

// Installs the panic hook (its colour decided now, once) and attaches the fatal-signal handler,
// keeping its handle for the life of the process. Runs its work at most once per process; later
// calls do nothing. A failed attach is a panic: reported, then the process aborts.
void install();

// Installs only the panic hook; for a second copy of this library in the same process (a test
// module), whose signals the first copy already handles.
void install_panic_hook();

}  // namespace kivo::backtrace
