#pragma once
// KIVO_CHECK(condition, message): a precondition that holds in every build. A caller that breaks
// it has a bug that would otherwise dereference null or corrupt state further on, so the process
// stops at once with the message and the place of the check.

#include <source_location>

namespace kivo::support::detail {

[[noreturn]] void check_failed(const char* message, std::source_location where);

}  // namespace kivo::support::detail

#define KIVO_CHECK(condition, message)                                                   \
  do {                                                                                   \
    if (!(condition)) [[unlikely]]                                                       \
      ::kivo::support::detail::check_failed((message), std::source_location::current()); \
  } while (0)
