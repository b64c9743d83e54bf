#include "support/check.h"

#include <cstdio>
#include <cstdlib>

#include "support/panic.h"

namespace kivo::support::detail {

void check_failed(const char* message, std::source_location where) {
  if (panic_hook() != nullptr) {
    report_panic(PanicInfo{message, &where});
    std::abort();
  }
  // stdio rather than fmt: nothing here may allocate or throw on the way down.
  std::fprintf(stderr, "kivo: precondition failed: %s (at %s:%u)\n", message, where.file_name(),
               static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace kivo::support::detail
