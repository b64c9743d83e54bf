// kivo_alloc_shim.so: a test-only allocator shim, preloaded (LD_PRELOAD) into a child process by
// the crash handler's tests. It passes every allocation to the C library until
// kivo_test_block_allocations() is called; from then on every allocation waits for ever, as one
// does behind an allocator lock held by a thread that crashed. An allocation of exactly
// kRefusedSize bytes always fails (so `new` throws std::bad_alloc there): a test chooses where a
// method body faults by asking for that size. Never shipped.
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> g_blocked{false};

// 1234567 bytes: no allocation of the process asks for it by chance.
constexpr std::size_t kRefusedSize = 1234567;

void wait_if_blocked() {
  if (!g_blocked.load(std::memory_order_acquire)) return;
  for (;;) pause();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void kivo_test_block_allocations() {
  g_blocked.store(true, std::memory_order_release);
}

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
  wait_if_blocked();
  if (size == kRefusedSize) return nullptr;
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
  wait_if_blocked();
  return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* block, std::size_t size) {
  wait_if_blocked();
  return __libc_realloc(block, size);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) {
  wait_if_blocked();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment,
                                                           std::size_t size) {
  wait_if_blocked();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t size) {
  wait_if_blocked();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return 12;  // ENOMEM
  *out = block;
  return 0;
}

}  // extern "C"
