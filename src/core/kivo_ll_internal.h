#pragma once
// What the source files of KivoLL share; not for other users.

#include <source_location>
#include <string>
#include <string_view>

#include "data/errors.h"

namespace kivo::core::kivo_ll_detail {

inline constexpr std::string_view kTarget = "kivo_core::kivo_ll";

inline constexpr std::string_view kNoRecord = "itable lookup failed on active inode";

// Whether `name` can be one entry of a directory: not empty, not "." or "..", and without "/"
// or NUL. Repository names that come from the service are checked with it before they become
// entries, since a path layer would read any other as a step elsewhere.
inline bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// InodeError::Fault, internal, located at the caller.
inline data::InodeError internal_fault(
    std::string message, std::source_location location = std::source_location::current()) {
  return data::InodeError(data::Fault::internal(std::move(message), location));
}

}  // namespace kivo::core::kivo_ll_detail
