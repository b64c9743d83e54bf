#pragma once
// Building wire bytes by hand in tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/wire.h"

namespace kivo::protocol::testing {

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes varint(std::uint64_t v) {
  Bytes out(wire::kMaxVarintLen);
  out.resize(wire::put_varint(out.data(), v) - out.data());
  return out;
}

inline Bytes key(std::uint32_t field, wire::WireType type) {
  return varint(wire::make_key(field, type));
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A length-delimited field: key, length, payload.
inline Bytes ld(std::uint32_t field, const Bytes& payload) {
  return cat({key(field, wire::WireType::LengthDelimited), varint(payload.size()), payload});
}

inline Bytes vfield(std::uint32_t field, std::uint64_t v) {
  return cat({key(field, wire::WireType::Varint), varint(v)});
}

// An id message whose value has `n` bytes of 0xAB.
inline Bytes id_message(std::size_t n) { return ld(1, Bytes(n, 0xAB)); }

}  // namespace kivo::protocol::testing
