#pragma once
// The process's panic hook. A panic is a fault of our own code: an exception that escapes a task
// body (the runtime catches it and the task's join yields a TaskFault) or a failed KIVO_CHECK
// (the process then aborts). Whoever owns the process's crash reporting installs a hook that
// reports each panic; without one, panics are reported only as the task's fault.
//
// The hook runs on the panicking thread, where the fault is caught, and must not throw. It is a
// plain function pointer so that setting and reading it never allocates or locks.

#include <source_location>
#include <string_view>

namespace kivo::support {

struct PanicInfo {
  std::string_view message;
  // Where the panic was raised; null when it is not known (an exception carries no location).
  const std::source_location* location = nullptr;
};

using PanicHook = void (*)(const PanicInfo& info);

// Replaces any earlier hook; null removes it.
void set_panic_hook(PanicHook hook);
PanicHook panic_hook();

// Calls the hook, if one is set. Never throws (a throwing hook is ignored).
void report_panic(const PanicInfo& info) noexcept;

// Reports the exception being handled as a panic; call it inside a catch block, on the thread
// that caught it (the hook takes that thread's backtrace). The message is a standard exception's
// type and text ("std::length_error: vector::reserve"), the type alone for any other exception,
// "unknown fault" outside a handler. Never throws.
void report_current_exception() noexcept;
// The same, the message led by where the fault was caught, which the backtrace taken after the
// unwinding may not tell ("writeText: std::bad_alloc: std::bad_alloc").
void report_current_exception(std::string_view where) noexcept;

}  // namespace kivo::support
