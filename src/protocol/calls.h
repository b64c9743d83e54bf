#pragma once
// The service's requests and replies as gRPC byte buffers, through this system's codec. This header
// pulls in gRPC: include it only where calls are made, never from a widely included header.

#include <fmt/format.h>
#include <grpc/slice.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <span>
#include <utility>

#include "protocol/codec.h"
#include "protocol/methods.h"
#include "support/result.h"

namespace kivo::protocol {

// The request as one freshly allocated slice, written in place.
template <class M>
grpc::ByteBuffer encode_request(const M& message) {
  grpc_slice raw = grpc_slice_malloc(encoded_len(message));
  encode_to(message, GRPC_SLICE_START_PTR(raw));
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

// The reply's bytes in one slice: its own slice when it has one, else a copy of its slices.
support::Result<grpc::Slice, grpc::Status> reply_slice(const grpc::ByteBuffer& reply);

// Decodes a reply held in one slice; a view message points into `slice`. A reply that does not
// decode becomes Internal with the decode error's text.
template <class M>
support::Result<M, grpc::Status> decode_slice(const grpc::Slice& slice) {
  auto decoded = decode<M>(std::span<const std::uint8_t>(slice.begin(), slice.size()));
  if (!decoded.ok()) {
    return support::err(
        grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{}", decoded.error())));
  }
  return std::move(decoded).value();
}

template <class M>
support::Result<M, grpc::Status> decode_reply(const grpc::ByteBuffer& reply) {
  auto slice = reply_slice(reply);
  if (!slice.ok()) return support::err(std::move(slice).error());
  return decode_slice<M>(*slice);
}

}  // namespace kivo::protocol
