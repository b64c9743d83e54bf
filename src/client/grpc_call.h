#pragma once
// The client's two kinds of gRPC call on a StubClient: a unary call and the GetBlob server
// stream. Each puts the authorization entry on the call; every failure is a Status. Pulls in
// gRPC: include only where calls are made.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/status.h"
#include "client/vcs_client.h"
#include "protocol/calls.h"
#include "support/result.h"

namespace kivo::client {

// The library's status, with the reply's trailing metadata when `context` is given.
Status status_from_grpc(const grpc::Status& status, const grpc::ClientContext* context);

inline Status conclusive(Status status) {
  status.conclusive = true;
  return status;
}

// One unary attempt on encoded bytes. A status the service sent carries the trailing metadata of
// its reply; a status the client makes itself (the channel is shut down, an OK reply without a
// message, a request over the stub's max_request_bytes) carries none.
support::Result<grpc::ByteBuffer, Status> call_unary_bytes(const StubClient& stub,
                                                           std::string_view path,
                                                           const grpc::ByteBuffer& request);

template <class Request, class Response>
support::Result<Response, Status> call_unary(const StubClient& stub,
                                             const protocol::UnaryMethod<Request, Response>& method,
                                             const Request& request) {
  auto reply = call_unary_bytes(stub, method.path, protocol::encode_request(request));
  if (!reply.ok()) return support::err(std::move(reply).error());
  // A reply that does not decode is the client's own verdict: no metadata of the reply, and no
  // later attempt would decode it either.
  auto decoded = protocol::decode_reply<Response>(*reply);
  if (!decoded.ok()) return support::err(conclusive(status_from_grpc(decoded.error(), nullptr)));
  return std::move(decoded).value();
}

// A retried unary call; the status that ends it becomes the VcsError.
template <class Request, class Response>
support::Result<Response, VcsError> call_retried(
    const StubClient& stub, const RetryConfig& retry,
    const protocol::UnaryMethod<Request, Response>& method, const Request& request) {
  auto reply = retry_grpc_on(
      retry, [&] { return call_unary(stub, method, request); },
      [&](const Status& failed, Nanos delay) { stub.wait_to_retry(failed, delay); },
      stub.progress.get());
  if (!reply.ok()) return support::err(VcsError(std::move(reply).error()));
  return std::move(reply).value();
}

// A retried unary call whose reply must hold the message `part`. Its absence fails with Internal
// and `missing`; that check runs once, after the retried call, so such a reply is never retried.
template <class Request, class Response, class Part>
support::Result<Part, VcsError> call_required(
    const StubClient& stub, const RetryConfig& retry,
    const protocol::UnaryMethod<Request, Response>& method, const Request& request,
    std::optional<Part> Response::*part, std::string_view missing) {
  auto reply = call_retried(stub, retry, method, request);
  if (!reply.ok()) return support::err(std::move(reply).error());
  std::optional<Part>& held = reply.value().*part;
  if (!held)
    return support::err(VcsError(Status::make(StatusCode::Internal, std::string(missing))));
  return std::move(*held);
}

// One attempt at reading the GetBlob stream: appends to `out` the data of every chunk up to the
// first one marked eof (the rest of the stream is dropped unread) or up to the stream's normal
// end. A failure is the stream's status, or Internal with the decode error's text for a chunk
// that does not decode, and `out` is left as it was. The request goes out with its metadata in one
// batch, and the blob's bytes are copied into `out` once the stream is done: straight from a chunk
// received in one slice, after gathering a chunk received in several.
support::Result<void, Status> read_blob_stream(const StubClient& stub,
                                               const protocol::GetBlobRequest& request,
                                               std::vector<std::uint8_t>& out);

// The same attempt, copying the bytes once into the room `place` gives (nothing is asked of it
// when the attempt fails). A stream that carries more than `max_bytes` fails OutOfRange as soon
// as it has, conclusively. Each message is given the stall limit plus the time the most it may
// carry takes at the slowest link allowed for: what is still to come of `expected` bytes when
// that is known, else the largest message the channel accepts.
support::Result<void, Status> read_blob_stream(const StubClient& stub,
                                               const protocol::GetBlobRequest& request,
                                               const BlobPlace& place,
                                               std::optional<std::uint64_t> max_bytes,
                                               std::optional<std::uint64_t> expected);

}  // namespace kivo::client
