#pragma once
// Calls of the service's methods through a generic gRPC stub with this system's codec. This header
// pulls in gRPC: include it only where calls are made, never from a widely included header.

#include <fmt/format.h>
#include <grpc/slice.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <span>
#include <string_view>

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

// A reply that does not decode becomes Internal with the decode error's text.
template <class M>
support::Result<M, grpc::Status> decode_reply(const grpc::ByteBuffer& reply) {
  grpc::Slice slice;
  if (!reply.TrySingleSlice(&slice).ok() && !reply.DumpToSingleSlice(&slice).ok()) {
    return support::err(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable reply buffer"));
  }
  auto decoded = decode<M>(std::span<const std::uint8_t>(slice.begin(), slice.size()));
  if (!decoded.ok()) {
    return support::err(
        grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{}", decoded.error())));
  }
  return std::move(decoded).value();
}

// The raw side of a server-streaming call: the request is sent as the only message, then items
// are read one at a time. Owns its call and completion queue; one thread at a time.
class RawServerStream {
 public:
  RawServerStream(grpc::GenericStub& stub, std::string_view path,
                  std::unique_ptr<grpc::ClientContext> context, const grpc::ByteBuffer& request);
  // A call still running is cancelled; waits only for gRPC to release it.
  ~RawServerStream();
  RawServerStream(const RawServerStream&) = delete;
  RawServerStream& operator=(const RawServerStream&) = delete;

  // The next item, or nothing once the service has no more.
  std::optional<grpc::ByteBuffer> read();
  // How the stream ended; call once read() gave nothing.
  grpc::Status finish();
  // Ends the call early (for example after an item that did not decode).
  void cancel();

 private:
  bool wait();

  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool reading_ = true;
  bool finished_ = false;
};

// The items of a server-streaming method, each decoded on its own. next() gives every item, then
// at most one error (the status that ended the stream, or Internal for an item that did not
// decode), then nothing.
template <class Resp>
class ServerStream {
 public:
  explicit ServerStream(grpc::Status failure) : failure_(std::move(failure)) {}
  explicit ServerStream(std::unique_ptr<RawServerStream> raw) : raw_(std::move(raw)) {}

  std::optional<support::Result<Resp, grpc::Status>> next() {
    if (done_) return std::nullopt;
    if (!raw_) {
      done_ = true;
      return support::Result<Resp, grpc::Status>(support::err(failure_));
    }
    std::optional<grpc::ByteBuffer> item = raw_->read();
    if (!item) {
      done_ = true;
      grpc::Status status = raw_->finish();
      if (status.ok()) return std::nullopt;
      return support::Result<Resp, grpc::Status>(support::err(std::move(status)));
    }
    auto decoded = decode_reply<Resp>(*item);
    if (!decoded.ok()) {
      done_ = true;
      raw_->cancel();
    }
    return decoded;
  }

 private:
  std::unique_ptr<RawServerStream> raw_;
  grpc::Status failure_;
  bool done_ = false;
};

// The service's methods on one channel. Copies share the channel; any number of threads may call
// through one stub at once. Every call blocks its thread until it has the reply.
class ServiceStub {
 public:
  explicit ServiceStub(std::shared_ptr<grpc::ChannelInterface> channel);

  const std::shared_ptr<grpc::ChannelInterface>& channel() const { return channel_; }

  // The reply, or the status of the service or the transport; an OK reply without a message
  // fails with Internal "Missing response message.".
  template <class Req, class Resp>
  support::Result<Resp, grpc::Status> call(const UnaryMethod<Req, Resp>& method,
                                           grpc::ClientContext& context, const Req& request) {
    auto reply = call_raw(method.path, context, encode_request(request));
    if (!reply.ok()) return support::err(std::move(reply).error());
    return decode_reply<Resp>(*reply);
  }

  // Starts the call; `context` lives as long as the stream.
  template <class Req, class Resp>
  ServerStream<Resp> open(const StreamingMethod<Req, Resp>& method,
                          std::unique_ptr<grpc::ClientContext> context, const Req& request) {
    if (auto failure = check_ready()) return ServerStream<Resp>(std::move(*failure));
    return ServerStream<Resp>(std::make_unique<RawServerStream>(
        stub_, method.path, std::move(context), encode_request(request)));
  }

  // The unary call on raw bytes.
  support::Result<grpc::ByteBuffer, grpc::Status> call_raw(std::string_view path,
                                                           grpc::ClientContext& context,
                                                           const grpc::ByteBuffer& request);

 private:
  // Unknown "Service was not ready: ..." when the channel can take no more requests.
  std::optional<grpc::Status> check_ready() const;

  std::shared_ptr<grpc::ChannelInterface> channel_;
  grpc::GenericStub stub_;
};

}  // namespace kivo::protocol
