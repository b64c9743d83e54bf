#pragma once
// Fixed-size binary identifiers of the version-control service and their text forms: a change is
// named by 16 bytes, commits, trees and blobs by 20-byte object ids.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.h"

namespace kivo::protocol {

inline constexpr std::size_t kChangeIdSize = 16;
inline constexpr std::size_t kObjectIdSize = 20;

// The bytes of a 20-byte object id (commit, tree or blob).
using ObjectIdBytes = std::array<std::uint8_t, kObjectIdSize>;

// Value type of N bytes; Self keeps ids of different kinds from comparing equal to each other.
template <class Self, std::size_t N>
class BytesId {
 public:
  using Bytes = std::array<std::uint8_t, N>;
  static constexpr std::size_t kSize = N;

  constexpr BytesId() = default;
  constexpr explicit BytesId(const Bytes& bytes) : bytes_(bytes) {}

  constexpr const Bytes& bytes() const { return bytes_; }

  friend constexpr bool operator==(const Self& a, const Self& b) { return a.bytes_ == b.bytes_; }
  friend constexpr auto operator<=>(const Self& a, const Self& b) { return a.bytes_ <=> b.bytes_; }

 private:
  Bytes bytes_{};
};

struct ChangeIdParseError;

// A change, named by 16 bytes; its text form is 32 reverse-hex letters ("z" is 0, "k" is 15).
class ChangeId : public BytesId<ChangeId, kChangeIdSize> {
 public:
  using BytesId::BytesId;
  static support::Result<ChangeId, ChangeIdParseError> from_reverse_hex(std::string_view text);
};

class CommitId : public BytesId<CommitId, kObjectIdSize> {
 public:
  using BytesId::BytesId;
};

class TreeId : public BytesId<TreeId, kObjectIdSize> {
 public:
  using BytesId::BytesId;
};

// The error of parsing a change id from text.
struct ChangeIdParseError {
  // Reserved for a standard hex decoding failure; the reverse-hex parse never reports it.
  struct InvalidHex {
    std::string message{};
  };
  // The first offending input byte, taken as the character of that code (0 to 255).
  struct InvalidCharacter {
    char32_t character{};
  };
  // Sizes counted in bytes of the decoded id.
  struct WrongLength {
    std::size_t expected{};
    std::size_t got{};
  };
  std::variant<InvalidHex, InvalidCharacter, WrongLength> kind;
};

// 40 lower-case hex digits of any 20-byte id.
std::string fmt_oid_hex(std::span<const std::uint8_t, kObjectIdSize> id);

std::string debug_string(const ChangeId& id, bool pretty = false);
std::string debug_string(const CommitId& id, bool pretty = false);
std::string debug_string(const TreeId& id, bool pretty = false);

}  // namespace kivo::protocol

template <>
struct fmt::formatter<kivo::protocol::ChangeId> : fmt::formatter<std::string_view> {
  auto format(const kivo::protocol::ChangeId& id, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

template <>
struct fmt::formatter<kivo::protocol::ChangeIdParseError> : fmt::formatter<std::string_view> {
  auto format(const kivo::protocol::ChangeIdParseError& e, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};

// Ids key hash maps (seen sets, caches); their bytes are already well mixed.
namespace kivo::protocol {
struct IdHash {
  template <class Self, std::size_t N>
  std::size_t operator()(const BytesId<Self, N>& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), N));
  }
};
}  // namespace kivo::protocol

template <>
struct std::hash<kivo::protocol::ChangeId> : kivo::protocol::IdHash {};
template <>
struct std::hash<kivo::protocol::CommitId> : kivo::protocol::IdHash {};
template <>
struct std::hash<kivo::protocol::TreeId> : kivo::protocol::IdHash {};
