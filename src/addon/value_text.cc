#include "addon/value_text.h"

#include <fmt/format.h>

#include <cmath>

#include "support/text.h"

namespace kivo::addon {

using support::err;

support::Result<std::uint64_t, std::string> non_negative_finite(std::string_view name, double x) {
  if (std::isnan(x) || std::isinf(x) || (std::signbit(x) && x != 0.0)) {
    return err(fmt::format("{} must be a non-negative finite number, got {}", name,
                           support::display_float(x)));
  }
  // 2^64 as a double; every double below it truncates into range.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (x >= kTwo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

support::Result<std::optional<std::set<std::string, std::less<>>>, std::string> mounted_repos_from(
    const std::optional<std::variant<std::vector<std::string>, std::string>>& value) {
  using Set = std::set<std::string, std::less<>>;
  if (!value) return std::optional<Set>();
  if (const auto* text = std::get_if<std::string>(&*value)) {
    if (*text == "all") return std::optional<Set>();
    return err(
        fmt::format("mountedRepos must be an array of repo names or the string \"all\", got {}",
                    support::debug_quoted(*text)));
  }
  const auto& names = std::get<std::vector<std::string>>(*value);
  if (names.empty()) return std::optional<Set>();
  return std::optional<Set>(Set(names.begin(), names.end()));
}

std::string strip_v1(std::string url) {
  if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
  return url;
}

}  // namespace kivo::addon
