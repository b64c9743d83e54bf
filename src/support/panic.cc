#include "support/panic.h"

#include <atomic>

namespace kivo::support {

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
}  // namespace

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook, std::memory_order_release); }

PanicHook panic_hook() { return g_panic_hook.load(std::memory_order_acquire); }

void report_panic(const PanicInfo& info) noexcept {
  PanicHook hook = panic_hook();
  if (hook == nullptr) return;
  try {
    hook(info);
  } catch (...) {
  }
}

}  // namespace kivo::support
