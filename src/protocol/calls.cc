#include "protocol/calls.h"

#include <string>

namespace kivo::protocol {

ServiceStub::ServiceStub(std::shared_ptr<grpc::ChannelInterface> channel)
    : channel_(channel), stub_(std::move(channel)) {}

std::optional<grpc::Status> ServiceStub::check_ready() const {
  if (channel_->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_SHUTDOWN) return std::nullopt;
  return grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: channel is shut down");
}

support::Result<grpc::ByteBuffer, grpc::Status> ServiceStub::call_raw(
    std::string_view path, grpc::ClientContext& context, const grpc::ByteBuffer& request) {
  if (auto failure = check_ready()) return support::err(std::move(*failure));
  grpc::CompletionQueue cq;
  auto call = stub_.PrepareUnaryCall(&context, std::string(path), request, &cq);
  call->StartCall();
  grpc::ByteBuffer reply;
  grpc::Status status;
  call->Finish(&reply, &status, &reply);
  void* tag;
  bool ok;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!status.ok()) return support::err(std::move(status));
  if (!reply.Valid()) {
    return support::err(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  }
  return reply;
}

RawServerStream::RawServerStream(grpc::GenericStub& stub, std::string_view path,
                                 std::unique_ptr<grpc::ClientContext> context,
                                 const grpc::ByteBuffer& request)
    : context_(std::move(context)) {
  call_ = stub.PrepareCall(context_.get(), std::string(path), &cq_);
  call_->StartCall(this);
  // A call that could not start or send has nothing to read; finish() reports why.
  if (!wait()) {
    reading_ = false;
    return;
  }
  call_->WriteLast(request, grpc::WriteOptions(), this);
  if (!wait()) reading_ = false;
}

RawServerStream::~RawServerStream() {
  if (!finished_) {
    cancel();
    finish();
  }
  cq_.Shutdown();
  void* tag;
  bool ok;
  while (cq_.Next(&tag, &ok)) {
  }
}

bool RawServerStream::wait() {
  void* tag;
  bool ok = false;
  cq_.Next(&tag, &ok);
  return ok;
}

std::optional<grpc::ByteBuffer> RawServerStream::read() {
  if (!reading_) return std::nullopt;
  grpc::ByteBuffer item;
  call_->Read(&item, this);
  if (!wait()) {
    reading_ = false;
    return std::nullopt;
  }
  return item;
}

grpc::Status RawServerStream::finish() {
  grpc::Status status;
  call_->Finish(&status, this);
  wait();
  finished_ = true;
  reading_ = false;
  return status;
}

void RawServerStream::cancel() {
  context_->TryCancel();
  reading_ = false;
}

}  // namespace kivo::protocol
