#pragma once
// Value checks and texts of the add-on that need no JavaScript engine (tested in C++).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace kivo::addon {

// A number that stands for a count of bytes or items: NaN, the infinities and negative values
// (-0 passes as 0) fail with "{name} must be a non-negative finite number, got {x}"; others are
// truncated toward zero, values at or above 2^64 giving 2^64 - 1.
support::Result<std::uint64_t, std::string> non_negative_finite(std::string_view name, double x);

// The mountedRepos setting: none means every repository. A text must be exactly "all".
support::Result<std::optional<std::set<std::string, std::less<>>>, std::string> mounted_repos_from(
    const std::optional<std::variant<std::vector<std::string>, std::string>>& value);

// A REST base with one trailing "/v1" removed (the client appends it itself).
std::string strip_v1(std::string url);

}  // namespace kivo::addon
