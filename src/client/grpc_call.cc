#include "client/grpc_call.h"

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
