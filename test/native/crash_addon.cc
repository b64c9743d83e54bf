// kivo_crash_test.node: a test-only module that crashes or panics on request, so that the
// JavaScript tests can watch the crash handler of kivo.node (loaded first) and the panic report
// from a child process. It is built with the tests only and never shipped.
#include <dlfcn.h>
#include <fcntl.h>
#include <node_api.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "backtrace/crash_handler.h"
#include "support/runtime.h"

namespace kivo::crash_test {
namespace {

// An address in the first page, which is never mapped, read through a volatile so that the
// compiler cannot prove the store below undefined and drop it; not null, so that UBSan's null
// check (in sanitizer builds) leaves the fault to the hardware.
volatile std::uintptr_t g_unmapped_address = 16;

[[gnu::noinline]] void write_to_unmapped_page() {
  *reinterpret_cast<volatile int*>(g_unmapped_address) = 1;
}

std::string string_arg(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 1) return {};
  char buffer[256];
  size_t length = 0;
  if (napi_get_value_string_utf8(env, argv[0], buffer, sizeof buffer, &length) != napi_ok) {
    return {};
  }
  return std::string(buffer, length);
}

// Faults once standard error (a regular file) has received the first report's first bytes, so
// that it crashes while that report is still being written.
void fault_once_stderr_grows() {
  struct stat st {};
  while (fstat(2, &st) == 0 && st.st_size == 0) sched_yield();
  write_to_unmapped_page();
}

// Frees a block that is not in the allocator's per-thread caches twice: the allocator finds the
// corruption and aborts from inside itself.
[[gnu::noinline]] void free_twice() {
  void* volatile block = std::malloc(64 * 1024);
  std::memset(block, 1, 16);
  std::free(block);
  std::free(block);
}

// Stops every later allocation of the process through the test allocator shim
// (kivo_alloc_shim.so, preloaded), then faults: the crash report must not wait for the heap.
void fault_with_allocations_blocked() {
  auto block = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "kivo_test_block_allocations"));
  if (block == nullptr) std::_Exit(97);  // the shim is not preloaded
  block();
  write_to_unmapped_page();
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

// crash("segv" | "abort" | "segv-during-report" | "double-free" | "segv-allocations-blocked" |
//       "stack-overflow")
napi_value crash(napi_env env, napi_callback_info info) {
  std::string kind = string_arg(env, info);
  if (kind == "segv") write_to_unmapped_page();
  if (kind == "stack-overflow") overflow_stack(0);
  if (kind == "double-free") free_twice();
  if (kind == "segv-allocations-blocked") fault_with_allocations_blocked();
  if (kind == "segv-during-report") {
    std::thread(fault_once_stderr_grows).detach();
    write_to_unmapped_page();
  }
  if (kind == "abort") std::abort();
  napi_throw_error(env, nullptr, "unknown crash kind");
  return nullptr;
}

// shrinkStderrPipe(): makes the pipe on standard error hold one page, the least it can; returns
// its new size (-1: not a pipe).
napi_value shrink_stderr_pipe(napi_env env, napi_callback_info /*info*/) {
  napi_value result = nullptr;
  napi_create_int32(env, fcntl(2, F_SETPIPE_SZ, 4096), &result);
  return result;
}

// Installs the panic hook of this module's own copy of the backtrace library.
napi_value install_panic_hook(napi_env /*env*/, napi_callback_info /*info*/) {
  kivo::backtrace::install_panic_hook();
  return nullptr;
}

// panicInTask(message): runs a task that throws `message` and returns the fault's text.
napi_value panic_in_task(napi_env env, napi_callback_info info) {
  std::string message = string_arg(env, info);
  support::Runtime runtime(support::RuntimeOptions{.core_threads = 1});
  auto outcome = runtime.spawn([&]() -> int { throw std::runtime_error(message); }).join();
  std::string text = outcome.is_err() ? outcome.error().message : "no fault";
  napi_value result = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

napi_value init(napi_env env, napi_value exports) {
  napi_property_descriptor properties[] = {
      {"crash", nullptr, crash, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"installPanicHook", nullptr, install_panic_hook, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"shrinkStderrPipe", nullptr, shrink_stderr_pipe, nullptr, nullptr, nullptr, napi_default,
       nullptr},
      {"panicInTask", nullptr, panic_in_task, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}

}  // namespace
}  // namespace kivo::crash_test

NAPI_MODULE_INIT() { return kivo::crash_test::init(env, exports); }
