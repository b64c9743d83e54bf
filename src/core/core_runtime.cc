// core_runtime: the caller's runtime, else the process-wide one.

#include "core/core_runtime.h"

#include <memory>

namespace kivo::core {

support::Runtime& core_runtime() {
  if (support::Runtime* current = support::Runtime::current()) return *current;
  static support::Runtime* const process_wide =
      std::make_unique<support::Runtime>(support::RuntimeOptions{2, 64}).release();
  return *process_wide;
}

}  // namespace kivo::core
