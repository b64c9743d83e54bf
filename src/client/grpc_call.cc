#include "client/grpc_call.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/call_progress.h"

namespace kivo::client {

namespace {

// How long an attempt waits for a failing channel to connect again before it goes ahead and
// fails with the channel's error. A service that is back answers a fresh connection within
// milliseconds; one still away refuses it as fast, and then the attempt waits the bound out.
constexpr auto kReconnectBound = std::chrono::milliseconds(250);

}  // namespace

// The channel's connection attempts make progress only while some thread polls it: a call in
// flight, a state watch, or the library's backup poller every five seconds. A failing channel
// fails every call at once without polling, so a connection attempt started while the service
// was away was noticed seconds after the service came back, and every attempt until then failed.
// Waiting on the channel's state here and between attempts polls it.
void StubClient::await_connection() const {
  if (channel->GetState(/*try_to_connect=*/true) != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  // Dial now rather than when the channel's own backoff ends.
  grpc::experimental::ChannelResetConnectionBackoff(channel.get());
  channel->WaitForStateChange(GRPC_CHANNEL_TRANSIENT_FAILURE,
                              std::chrono::system_clock::now() + kReconnectBound);
}

void StubClient::wait_to_retry(const Status& failed, Nanos delay) const {
  grpc_connectivity_state state = failed.code == StatusCode::Unavailable && channel
                                      ? channel->GetState(true)
                                      : GRPC_CHANNEL_READY;
  if (state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_SHUTDOWN) {
    // Unavailable over a working connection is the service's own answer: the whole delay.
    RetryEnv::system().sleep(delay);
    return;
  }
  // The channel dials on its own backoff (asked again whenever it falls idle) while this polls
  // it; a connection made before the delay is over starts the next attempt at once.
  const auto until = std::chrono::system_clock::now() + delay;
  while (state != GRPC_CHANNEL_READY && channel->WaitForStateChange(state, until)) {
    state = channel->GetState(/*try_to_connect=*/true);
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

namespace {

// The completion queue of the calling thread's unary calls, made once per thread instead of once
// per call. Each call takes its one tag before it returns, so the queue is empty between calls;
// it is shut down and drained when the thread ends.
class ThreadQueue {
 public:
  ThreadQueue() = default;
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  ~ThreadQueue() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  grpc::CompletionQueue& get() { return cq_; }

 private:
  grpc::CompletionQueue cq_;
};

grpc::CompletionQueue& thread_queue() {
  thread_local ThreadQueue queue;
  return queue.get();
}

}  // namespace

namespace {

// The unary call in steps, so that the request's being sent whole shows as progress before the
// reply comes: a large request on a busy service takes long to send and then long to answer.
// Used only while someone watches; the plain form sends the request with its metadata at once.
support::Result<grpc::ByteBuffer, Status> call_watched(grpc::GenericStub& generic,
                                                       grpc::ClientContext& context,
                                                       grpc::CompletionQueue& cq,
                                                       std::string_view path,
                                                       const grpc::ByteBuffer& request,
                                                       CallProgress& watcher) {
  auto call = generic.PrepareCall(&context, std::string(path), &cq);
  // One step at a time, each taking its own tag, so the queue is empty again at the end.
  auto step = [&cq] {
    void* tag;
    bool ok = false;
    return cq.Next(&tag, &ok) && ok;
  };
  int tag = 0;
  grpc::ByteBuffer reply;
  bool replied = false;
  call->StartCall(&tag);
  if (step()) {
    call->WriteLast(request, grpc::WriteOptions(), &tag);
    if (step()) {
      watcher.advanced();
      call->Read(&reply, &tag);
      replied = step();
    }
  }
  grpc::Status status;
  call->Finish(&status, &tag);
  (void)step();
  if (!status.ok()) return support::err(status_from_grpc(status, &context));
  if (!replied || !reply.Valid()) {
    return support::err(Status::make(StatusCode::Internal, "Missing response message."));
  }
  watcher.advanced();
  return reply;
}

}  // namespace

support::Result<grpc::ByteBuffer, Status> call_unary_bytes(const StubClient& stub,
                                                           std::string_view path,
                                                           const grpc::ByteBuffer& request) {
  if (stub.channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_SHUTDOWN) {
    return support::err(
        Status::make(StatusCode::Unknown, "Service was not ready: channel is shut down"));
  }
  if (request.Length() > stub.max_request_bytes) {
    return support::err(Status::conclude(
        StatusCode::ResourceExhausted,
        fmt::format("request of {} bytes is larger than the {} bytes the client sends",
                    request.Length(), stub.max_request_bytes)));
  }
  stub.await_connection();
  grpc::ClientContext context;
  stub.auth.apply(context);
  grpc::GenericStub generic(stub.channel);
  grpc::CompletionQueue& cq = thread_queue();
  if (CallProgress* watcher = call_progress_observer()) {
    return call_watched(generic, context, cq, path, request, *watcher);
  }
  auto call = generic.PrepareUnaryCall(&context, std::string(path), request, &cq);
  call->StartCall();
  grpc::ByteBuffer reply;
  grpc::Status status;
  call->Finish(&reply, &status, &reply);
  // The call's one tag; the queue is empty again once it is taken.
  void* tag;
  bool ok;
  cq.Next(&tag, &ok);
  if (!status.ok()) return support::err(status_from_grpc(status, &context));
  if (!reply.Valid()) {
    return support::err(Status::make(StatusCode::Internal, "Missing response message."));
  }
  return reply;
}

namespace {

// A read position over the slices of a received message.
class SliceCursor {
 public:
  explicit SliceCursor(const std::vector<grpc::Slice>& slices) : slices_(&slices) { settle(); }

  bool at_end() const { return index_ == slices_->size(); }

  bool byte(std::uint8_t& b) {
    if (at_end()) return false;
    b = (*slices_)[index_].begin()[offset_++];
    settle();
    return true;
  }

  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b;
      if (!byte(b)) return false;
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return true;
    }
    return false;
  }

  // Moves past `n` bytes; false when fewer are left.
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (at_end()) return false;
      const std::size_t here = std::min<std::uint64_t>(n, (*slices_)[index_].size() - offset_);
      offset_ += here;
      n -= here;
      settle();
    }
    return true;
  }

  // Copies `n` bytes (known to be there) to `dest`.
  void copy(std::uint64_t n, std::uint8_t* dest) {
    while (n > 0) {
      const std::size_t here = std::min<std::uint64_t>(n, (*slices_)[index_].size() - offset_);
      std::memcpy(dest, (*slices_)[index_].begin() + offset_, here);
      dest += here;
      offset_ += here;
      n -= here;
      settle();
    }
  }

  // The same position over `slices`, which hold what this cursor's slices held (moved there).
  void rebind(const std::vector<grpc::Slice>& slices) { slices_ = &slices; }

 private:
  // Steps over exhausted (and empty) slices.
  void settle() {
    while (index_ < slices_->size() && offset_ == (*slices_)[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }

  const std::vector<grpc::Slice>* slices_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

// The data of one received chunk, not yet copied: a place in the received slices (which it keeps
// alive by reference counts), or the bytes the full decoder made of an unusual chunk.
struct ChunkData {
  std::vector<grpc::Slice> slices;
  std::optional<SliceCursor> at;
  std::uint64_t length = 0;
  protocol::Bytes decoded;
};

// Finds a chunk's data when the chunk is in the form every encoder writes: `data` (field 1) at
// most once, then `eof` (field 2, 0 or 1) at most once, nothing else. Anything else gives
// nothing, for the full decoder to judge.
std::optional<ChunkData> plain_chunk(const grpc::ByteBuffer& item, bool& eof) {
  ChunkData chunk;
  if (!item.Dump(&chunk.slices).ok()) return std::nullopt;
  SliceCursor cursor(chunk.slices);
  std::uint8_t tag = 0;
  eof = false;
  if (!cursor.at_end() && !cursor.byte(tag)) return std::nullopt;
  if (tag == 0x0A) {
    if (!cursor.varint(chunk.length)) return std::nullopt;
    chunk.at.emplace(cursor);
    if (!cursor.skip(chunk.length)) return std::nullopt;
    tag = 0;
    if (!cursor.at_end() && !cursor.byte(tag)) return std::nullopt;
  }
  if (tag == 0x10) {
    std::uint8_t value;
    if (!cursor.byte(value) || value > 1) return std::nullopt;
    eof = value == 1;
    tag = 0;
  }
  if (tag != 0 || !cursor.at_end()) return std::nullopt;
  return chunk;
}

// Copies the gathered chunks into the room `place` gives for all of them: one copy of the bytes.
void place_chunks(std::vector<ChunkData>& chunks, const BlobPlace& place) {
  std::uint64_t total = 0;
  for (const ChunkData& c : chunks) total += c.at ? c.length : c.decoded.size();
  std::uint8_t* out = place(total);
  for (ChunkData& c : chunks) {
    if (c.at) {
      c.at->rebind(c.slices);
      c.at->copy(c.length, out);
      out += c.length;
    } else if (!c.decoded.empty()) {
      // An empty chunk of an empty blob has no buffer: memcpy must not see its null pointer.
      std::memcpy(out, c.decoded.data(), c.decoded.size());
      out += c.decoded.size();
    }
  }
}

}  // namespace

support::Result<void, Status> read_blob_stream(const StubClient& stub,
                                               const protocol::GetBlobRequest& request,
                                               std::vector<std::uint8_t>& out) {
  return read_blob_stream(stub, request, [&out](std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + size);
    return out.data() + at;
  });
}

support::Result<void, Status> read_blob_stream(const StubClient& stub,
                                               const protocol::GetBlobRequest& request,
                                               const BlobPlace& place) {
  if (stub.channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_SHUTDOWN) {
    return support::err(
        Status::make(StatusCode::Unknown, "Service was not ready: channel is shut down"));
  }
  stub.await_connection();
  grpc::ClientContext context;
  stub.auth.apply(context);
  const grpc::internal::RpcMethod method(protocol::methods::kGetBlob.path.data(),
                                         grpc::internal::RpcMethod::SERVER_STREAMING, stub.channel);
  // Sends the metadata, the request and the end of the client's side in one batch, as the
  // generated stubs do.
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          stub.channel.get(), method, &context, protocol::encode_request(request)));
  // The chunks' bytes stay in the received buffers until the stream is done; then they are copied
  // once into a buffer of the right size.
  std::vector<ChunkData> chunks;
  grpc::ByteBuffer item;
  while (reader->Read(&item)) {
    bool eof = false;
    std::optional<ChunkData> chunk = plain_chunk(item, eof);
    if (!chunk) {
      auto decoded = protocol::decode_reply<protocol::BlobChunk>(item);
      if (!decoded.ok()) {
        context.TryCancel();
        return support::err(conclusive(status_from_grpc(decoded.error(), nullptr)));
      }
      chunk.emplace();
      chunk->decoded = std::move(decoded->data);
      eof = decoded->eof;
    }
    chunks.push_back(std::move(*chunk));
    if (eof) {
      // The rest of the stream is not read; the call ends with the reader.
      context.TryCancel();
      place_chunks(chunks, place);
      return {};
    }
  }
  const grpc::Status status = reader->Finish();
  if (!status.ok()) return support::err(status_from_grpc(status, nullptr));
  place_chunks(chunks, place);
  return {};
}

}  // namespace kivo::client
