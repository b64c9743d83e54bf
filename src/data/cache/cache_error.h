#pragma once
// The error of building a hybrid cache: what could not be created or opened, with the system's
// reason in the text.

#include <fmt/format.h>

#include <string>

namespace kivo::data::cache {

struct CacheError {
  std::string message;
};

std::string debug_string(const CacheError& e, bool pretty = false);

}  // namespace kivo::data::cache

template <>
struct fmt::formatter<kivo::data::cache::CacheError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo::data::cache::CacheError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
