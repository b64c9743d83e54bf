#include "support/check.h"

#include <cstdio>
#include <cstdlib>

#include "support/panic.h"
#include "support/source_path.h"

namespace kivo::support::detail {

void check_failed(const char* message, std::source_location where) {
  if (panic_hook() != nullptr) {
    report_panic(PanicInfo{message, &where});
    std::abort();
  }
  // stdio rather than fmt: nothing here may allocate or throw on the way down.
  const std::string_view file = source_path(where.file_name());
  std::fprintf(stderr, "kivo: precondition failed: %s (at %.*s:%u)\n", message,
               static_cast<int>(file.size()), file.data(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace kivo::support::detail
