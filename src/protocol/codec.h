#pragma once
// Hand-written proto3 codec of the service's messages: decoders for every response (the client
// has no libprotobuf), encoders for every request. Field order, the fields written and the decode
// error texts are part of the wire contract.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"
#include "support/result.h"

namespace kivo::protocol {

// Why a reply did not decode. `path` lists the enclosing fields from the innermost outwards.
struct DecodeError {
  struct Frame {
    std::string_view message;
    std::string_view field;
    bool operator==(const Frame&) const = default;
  };
  std::string reason;
  std::vector<Frame> path;
};

// Decodes one reply. Defined for the twelve response messages (including BlobChunk, one item of
// the blob stream) and BlobChunkView, which decodes as BlobChunk does (the same errors) but leaves
// its data in `bytes`. Nothing of a failed message is returned.
template <class M>
support::Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes);

// The exact number of bytes encode_to writes. Defined for the twelve request messages, Op,
// PageRequest and Timestamp.
template <class M>
std::size_t encoded_len(const M& message);

// Writes encoded_len(message) bytes at `out` and returns the end of what it wrote.
template <class M>
std::uint8_t* encode_to(const M& message, std::uint8_t* out);

// Appends the encoding of `message` to `out`.
template <class M>
void encode(const M& message, Bytes& out) {
  std::size_t start = out.size();
  out.resize(start + encoded_len(message));
  encode_to(message, out.data() + start);
}

template <class M>
Bytes encode(const M& message) {
  Bytes out;
  encode(message, out);
  return out;
}

}  // namespace kivo::protocol

// "failed to decode Protobuf message: Inner.field: Outer.field: reason"
template <>
struct fmt::formatter<kivo::protocol::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const kivo::protocol::DecodeError& e, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};
