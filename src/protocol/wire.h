/*
 * Protobuf wire-format helpers: the six wire types and their names, varint length and encoding,
 * and field keys. put_varint writes into a buffer the caller sizes with varint_len or
 * kMaxVarintLen.
 */
#pragma once
// Protobuf wire-format basics shared by the encoder and the decoder.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo::protocol::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

inline constexpr std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only for a value outside the named members.
  return "?";
}

// A 64-bit value splits into at most ten 7-bit groups: 64 / 7 rounded up is 10.
inline constexpr std::size_t kMaxVarintLen = 10;

// Counts 7-bit groups: for 300, one shift leaves 2, which is below 0x80, so n is 2.
inline constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the low 7 bits first, setting the high bit on every byte but the last; 300 becomes 0xAC
// 0x02. Returns one past the last byte written.
inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// The field number sits above the 3-bit type: field 1 with LengthDelimited gives (1 << 3) | 2 =
// 10.
inline constexpr std::uint64_t make_key(std::uint32_t field, WireType t) {
  return (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(t);
}

}  // namespace kivo::protocol::wire
