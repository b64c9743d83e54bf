#pragma once
// What the source files of KivoLL share; not for other users.

#include <source_location>
#include <string>
#include <string_view>

#include "data/errors.h"

namespace kivo::core::kivo_ll_detail {

inline constexpr std::string_view kTarget = "kivo_core::kivo_ll";

inline constexpr std::string_view kNoRecord = "itable lookup failed on active inode";

// InodeError::Fault, internal, located at the caller.
inline data::InodeError internal_fault(
    std::string message, std::source_location location = std::source_location::current()) {
  return data::InodeError(data::Fault::internal(std::move(message), location));
}

}  // namespace kivo::core::kivo_ll_detail
