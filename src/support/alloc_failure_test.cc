// Allocation failure on demand for the support tests: the global allocation functions of the test
// binary, failing every allocation of a thread that asked for it and going to malloc otherwise.

#include <cstdlib>
#include <new>

// These are the replaceable global functions themselves: g++ sees the malloc inside operator new
// and the free inside operator delete and warns of a mismatch that is the point of the file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo::support::testing {
namespace {
thread_local bool t_fail_allocations = false;
}  // namespace

void fail_allocations_on_this_thread(bool fail) { t_fail_allocations = fail; }

}  // namespace kivo::support::testing

void* operator new(std::size_t size) {
  if (kivo::support::testing::t_fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
