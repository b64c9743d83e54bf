#pragma once
// Builders for the structured debug forms the client's errors show in log events:
//   Name { field: value, other: value }   and   Variant(payload)
// with the pretty form putting each field or payload on its own line, indented by four blanks,
// with a trailing comma.

#include <string>
#include <string_view>

namespace kivo::client {

class DebugRecord {
 public:
  DebugRecord(std::string_view name, bool pretty);
  // `value` is an already rendered debug form (rendered with the same `pretty`).
  DebugRecord& field(std::string_view name, std::string_view value);
  std::string finish();

 private:
  std::string out_;
  bool pretty_;
  bool any_ = false;
};

// Name(payload), the payload already rendered with the same `pretty`.
std::string debug_variant(std::string_view name, std::string_view payload, bool pretty);

}  // namespace kivo::client
