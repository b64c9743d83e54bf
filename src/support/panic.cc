/*
 * Keeps one process-wide panic hook and sends fault reports to it. The report functions describe
 * the exception being handled as its demangled type name, followed by what() for a std::exception,
 * and pass that text through report_panic. Every report function is noexcept and does nothing when
 * no hook is set.
 */
#include "support/panic.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kivo::support {

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
}  // namespace

// The release store pairs with the acquire load below, so a thread that sees the hook also sees
// what was written before it was set.
void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook, std::memory_order_release); }

PanicHook panic_hook() { return g_panic_hook.load(std::memory_order_acquire); }

void report_panic(const PanicInfo& info) noexcept {
  PanicHook hook = panic_hook();
  if (hook == nullptr) return;
  // Anything the hook throws is swallowed, since an exception leaving this noexcept function would
  // end the process.
  try {
    hook(info);
  } catch (...) {
  }
}

namespace {

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // Falls back to the raw name when demangling fails.
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string describe_current_exception() {
  // Null when no exception is being handled, as in a call made outside a catch block.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown fault";
  std::string text = demangled(type->name());
  try {
    // Rethrows the exception to reach what(); a thrown value that is not a std::exception keeps
    // only its type name.
    throw;
  } catch (const std::exception& e) {
    text.append(": ").append(e.what());
  } catch (...) {
  }
  return text;
}

}  // namespace

void report_current_exception() noexcept {
  if (panic_hook() == nullptr) return;
  try {
    const std::string message = describe_current_exception();
    report_panic(PanicInfo{message, nullptr});
  } catch (...) {
    // No memory for the text: the fault is still the call's outcome.
    report_panic(PanicInfo{"unknown fault", nullptr});
  }
}

void report_current_exception(std::string_view where) noexcept {
  if (panic_hook() == nullptr) return;
  try {
    // Example: where "sync" with a std::runtime_error saying "disk full" gives "sync:
    // std::runtime_error: disk full".
    std::string message(where);
    message.append(": ").append(describe_current_exception());
    report_panic(PanicInfo{message, nullptr});
  } catch (...) {
    report_panic(PanicInfo{"unknown fault", nullptr});
  }
}

}  // namespace kivo::support
