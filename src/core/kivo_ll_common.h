#pragma once
// The inode layer's trace target, its internal faults and the bound of its walk up the parents:
// what the layer's sources share with the components that work for it (path_oids.cc,
// file_storage.cc), which never see the layer's state (core/kivo_ll_state.h).

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "data/errors.h"

namespace kivo::core {

// How many inode records the walk from an inode up to its repository root reads at most.
inline constexpr std::uint64_t kMaxParentWalkDepth = 4096;

}  // namespace kivo::core

namespace kivo::core::kivo_ll_detail {

inline constexpr std::string_view kTarget = "kivo_core::kivo_ll";

inline constexpr std::string_view kNoRecord = "itable lookup failed on active inode";

// InodeError::Fault, internal, located at the caller.
inline data::InodeError internal_fault(
    std::string message, std::source_location location = std::source_location::current()) {
  return data::InodeError(data::Fault::internal(std::move(message), location));
}

}  // namespace kivo::core::kivo_ll_detail
