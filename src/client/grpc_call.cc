#include "client/grpc_call.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

namespace kivo::client {

namespace {

std::unique_ptr<grpc::ClientContext> authorized_context(const AuthInterceptor& auth) {
  auto context = std::make_unique<grpc::ClientContext>();
  auth.apply(*context);
  return context;
}

}  // namespace

void StubClient::prepare_retry(const Status& failed) const {
  if (failed.code == StatusCode::Unavailable && channel) {
    grpc::experimental::ChannelResetConnectionBackoff(channel.get());
  }
}

Status status_from_grpc(const grpc::Status& status, const grpc::ClientContext* context) {
  Status out = Status::make(status_code_from_int(static_cast<int>(status.error_code())),
                            status.error_message());
  out.details = status.error_details();
  if (context != nullptr) {
    for (const auto& [key, value] : context->GetServerTrailingMetadata()) {
      out.metadata.emplace_back(std::string(key.data(), key.size()),
                                std::string(value.data(), value.size()));
    }
  }
  return out;
}

support::Result<grpc::ByteBuffer, Status> call_unary_bytes(const StubClient& stub,
                                                           std::string_view path,
                                                           const grpc::ByteBuffer& request) {
  if (stub.channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_SHUTDOWN) {
    return support::err(
        Status::make(StatusCode::Unknown, "Service was not ready: channel is shut down"));
  }
  grpc::ClientContext context;
  stub.auth.apply(context);
  grpc::GenericStub generic(stub.channel);
  grpc::CompletionQueue cq;
  auto call = generic.PrepareUnaryCall(&context, std::string(path), request, &cq);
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
  if (!status.ok()) return support::err(status_from_grpc(status, &context));
  if (!reply.Valid()) {
    return support::err(Status::make(StatusCode::Internal, "Missing response message."));
  }
  return reply;
}

BlobStream::BlobStream(const StubClient& stub, const protocol::GetBlobRequest& request)
    : service_(stub.channel),
      stream_(service_.open(protocol::methods::kGetBlob, authorized_context(stub.auth), request)) {}

std::optional<support::Result<protocol::BlobChunk, Status>> BlobStream::next() {
  auto item = stream_.next();
  if (!item) return std::nullopt;
  if (!item->ok()) return support::err(status_from_grpc(item->error(), nullptr));
  return std::move(*item).value();
}

}  // namespace kivo::client
