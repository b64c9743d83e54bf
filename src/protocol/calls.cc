/*
 * Turns a gRPC reply buffer into one contiguous slice for decoding, copying only when the reply
 * spans several slices.
 */
#include "protocol/calls.h"

namespace kivo::protocol {

support::Result<grpc::Slice, grpc::Status> reply_slice(const grpc::ByteBuffer& reply) {
  grpc::Slice slice;
  if (!reply.TrySingleSlice(&slice).ok() && !reply.DumpToSingleSlice(&slice).ok()) {
    return support::err(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable reply buffer"));
  }
  return slice;
}

}  // namespace kivo::protocol
