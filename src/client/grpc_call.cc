#include "client/grpc_call.h"

#include <fmt/format.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/call_progress.h"
#include "protocol/methods.h"
#include "support/text.h"

namespace kivo::client {

namespace {

// How long an attempt waits for a failing channel to connect again before it goes ahead and
// fails with the channel's error. A service that is back answers a fresh connection within
// milliseconds; one still away refuses it as fast, and then the attempt waits the bound out.
constexpr auto kReconnectBound = std::chrono::milliseconds(250);

// The slowest link a request is expected to cross: a unary attempt is given its stall limit plus
// the time its request takes at this rate. The library shows no progress within one message, so
// a large write on a slow link is bounded by its size rather than cut short.
constexpr double kSlowestLinkBytesPerSecond = 64.0 * 1024;

// The end of a unary attempt that sends `request_bytes`, or none when attempts are not bounded.
std::optional<std::chrono::system_clock::time_point> unary_deadline(const StubClient& stub,
                                                                    std::size_t request_bytes) {
  if (!stub.stall_limit) return std::nullopt;
  const auto sending =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(
          static_cast<double>(request_bytes) / kSlowestLinkBytesPerSecond));
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*stub.stall_limit) +
         sending;
}

}  // namespace

// The channel's connection attempts make progress only while some thread polls it: a call in
// flight, a state watch, or the library's backup poller every five seconds. A failing channel
// fails every call at once without polling: left alone, a connection attempt started while the
// service was away would be noticed only seconds after the service came back, and every attempt
// until then would fail. Waiting on the channel's state here and between attempts polls it.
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

// The completion queue of the calling thread's calls, made once per thread instead of once per
// call. Each call takes all its tags before it returns, so the queue is empty between calls;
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

// A request at least this large may take a second or more to send over the slowest link allowed
// for: a watched call that sends one shows its being sent whole as progress of its own. A smaller
// one is out about as soon as it goes, so the watcher's look before it goes tells as much.
constexpr std::size_t kWatchedSendBytes = 64 * 1024;

// The unary call in one batch: the request goes out with its metadata, and the one tag comes back
// with the reply.
support::Result<grpc::ByteBuffer, Status> call_batched(grpc::GenericStub& generic,
                                                       grpc::ClientContext& context,
                                                       grpc::CompletionQueue& cq,
                                                       std::string_view path,
                                                       const grpc::ByteBuffer& request) {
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

// The unary call in steps, so that the request's being sent whole shows as progress before the
// reply comes: a large request on a busy service takes long to send and then long to answer.
// Used only while someone watches a large request (four steps cost more than the one batch).
support::Result<grpc::ByteBuffer, Status> call_watched(
    grpc::GenericStub& generic, grpc::ClientContext& context, grpc::CompletionQueue& cq,
    std::string_view path, const grpc::ByteBuffer& request, CallProgress& watcher) {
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
  // A service that never answers fails the attempt DeadlineExceeded, which is retried.
  if (auto deadline = unary_deadline(stub, request.Length())) context.set_deadline(*deadline);
  grpc::GenericStub generic(stub.channel);
  grpc::CompletionQueue& cq = thread_queue();
  CallProgress* watcher = call_progress_observer();
  if (watcher == nullptr) return call_batched(generic, context, cq, path, request);
  if (!watcher->may_send(protocol::changes_service(path))) {
    return support::err(
        Status::conclude(StatusCode::Cancelled, "the call was stopped before it was sent"));
  }
  if (request.Length() >= kWatchedSendBytes) {
    return call_watched(generic, context, cq, path, request, *watcher);
  }
  auto reply = call_batched(generic, context, cq, path, request);
  if (reply.ok()) watcher->advanced();
  return reply;
}

namespace {

enum class Step { kDone, kFailed, kStalled };

using WallTime = std::chrono::system_clock::time_point;

// `stall` from now.
WallTime stall_end(Nanos stall) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(stall);
}

// Waits for the one operation in flight on `cq`: kFailed when it failed (for a read: the stream
// has no more items), kStalled when `until` passed first. A stalled call is cancelled and its
// operation taken from the queue (it ends at once then), so the queue is empty again.
Step step(grpc::CompletionQueue& cq, grpc::ClientContext& context, std::optional<WallTime> until) {
  void* tag;
  bool ok = false;
  if (!until) return cq.Next(&tag, &ok) && ok ? Step::kDone : Step::kFailed;
  switch (cq.AsyncNext(&tag, &ok, *until)) {
    case grpc::CompletionQueue::GOT_EVENT:
      return ok ? Step::kDone : Step::kFailed;
    case grpc::CompletionQueue::TIMEOUT:
      context.TryCancel();
      (void)cq.Next(&tag, &ok);
      return Step::kStalled;
    case grpc::CompletionQueue::SHUTDOWN:
      break;
  }
  return Step::kFailed;
}

// The largest message the channel accepts.
constexpr std::uint64_t kLargestMessageBytes = kLargestReplyBytes;

// What a blob chunk carries besides its data: the field tags, the data's length and the eof flag.
constexpr std::uint64_t kChunkFramingBytes = 16;

// How long one message of a blob stream may take to arrive: the stall limit plus the time the
// most it may carry takes at the slowest link the client allows for. The client sees a message
// only once it is whole, so a large one on a slow link shows no progress while its bytes flow.
// It carries at most what is still to come of the blob, when that is known, and never more than
// the channel accepts.
struct MessageAllowance {
  Nanos stall;
  std::uint64_t largest = 0;  // bytes

  Nanos time() const {
    return stall + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(
                       static_cast<double>(largest) / kSlowestLinkBytesPerSecond));
  }
};

MessageAllowance next_message(Nanos stall, std::optional<std::uint64_t> expected,
                              std::uint64_t received) {
  std::uint64_t largest = kLargestMessageBytes;
  if (expected) {
    const std::uint64_t left = *expected > received ? *expected - received : 0;
    largest = std::min(largest, left + kChunkFramingBytes);
  }
  return MessageAllowance{stall, largest};
}

// The failure of a stream on which no whole message arrived within its allowance; retried like
// the library's own.
Status stalled(const MessageAllowance& allowance) {
  return Status::make(
      StatusCode::DeadlineExceeded,
      fmt::format("the service sent no whole message in {}: the stall limit of {} plus the time "
                  "{} bytes, the most the next message could carry, take at {} KiB/s",
                  support::debug_duration(
                      std::chrono::duration_cast<std::chrono::milliseconds>(allowance.time())),
                  support::debug_duration(allowance.stall), allowance.largest,
                  static_cast<int>(kSlowestLinkBytesPerSecond / 1024)));
}

// The failure of a blob stream that carried more than the `max` bytes it was read for; no later
// attempt is asked for what this service would send again.
Status overflowed(std::uint64_t max, const protocol::GetBlobRequest& request) {
  return Status::conclude(
      StatusCode::OutOfRange,
      fmt::format("the service sent more than {} bytes of blob {}", max,
                  request.blob_oid ? protocol::fmt_oid_hex(request.blob_oid->value) : ""));
}

// One received chunk: its bytes (kept alive by their reference count) and where its data lies in
// them, as an offset: a small slice holds its bytes inline, so they move with it.
struct ReceivedChunk {
  grpc::Slice bytes;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The chunk `item` holds, or Internal with the decode error's text when it does not decode.
support::Result<ReceivedChunk, grpc::Status> receive_chunk(const grpc::ByteBuffer& item,
                                                           bool& eof) {
  auto bytes = protocol::reply_slice(item);
  if (!bytes.ok()) return support::err(std::move(bytes).error());
  auto chunk = protocol::decode_slice<protocol::BlobChunkView>(*bytes);
  if (!chunk.ok()) return support::err(std::move(chunk).error());
  eof = chunk->eof;
  const std::size_t offset =
      chunk->data.empty() ? 0 : static_cast<std::size_t>(chunk->data.data() - bytes->begin());
  return ReceivedChunk{std::move(*bytes), offset, chunk->data.size()};
}

// Copies the gathered chunks into the room `place` gives for all of them: one copy of the bytes.
void place_chunks(const std::vector<ReceivedChunk>& chunks, const BlobPlace& place) {
  std::uint64_t total = 0;
  for (const ReceivedChunk& c : chunks) total += c.length;
  std::uint8_t* out = place(total);
  for (const ReceivedChunk& c : chunks) {
    // An empty chunk may have no buffer: memcpy must not see its null pointer.
    if (c.length == 0) continue;
    std::memcpy(out, c.bytes.begin() + c.offset, c.length);
    out += c.length;
  }
}

}  // namespace

support::Result<void, Status> read_blob_stream(const StubClient& stub,
                                               const protocol::GetBlobRequest& request,
                                               std::vector<std::uint8_t>& out) {
  return read_blob_stream(
      stub, request,
      [&out](std::size_t size) {
        const std::size_t at = out.size();
        out.resize(at + size);
        return out.data() + at;
      },
      std::nullopt, std::nullopt);
}

support::Result<void, Status> read_blob_stream(const StubClient& stub,
                                               const protocol::GetBlobRequest& request,
                                               const BlobPlace& place,
                                               std::optional<std::uint64_t> max_bytes,
                                               std::optional<std::uint64_t> expected) {
  if (stub.channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_SHUTDOWN) {
    return support::err(
        Status::make(StatusCode::Unknown, "Service was not ready: channel is shut down"));
  }
  stub.await_connection();
  grpc::ClientContext context;
  stub.auth.apply(context);
  // The metadata waits for the request: both go out with the end of the client's side in one
  // batch, whose completion is the request's tag.
  context.set_initial_metadata_corked(true);
  grpc::GenericStub generic(stub.channel);
  grpc::CompletionQueue& cq = thread_queue();
  // Declared after the context, which must outlive it. One operation is in flight at a time and
  // each is waited for, so the queue is empty whenever this returns; a call left unfinished is
  // cancelled when the context releases it.
  auto call = generic.PrepareCall(&context, std::string(protocol::methods::kGetBlob.path), &cq);
  int tag = 0;
  // Every step of the stream, the first item's arrival included, is bounded by the allowance of
  // its message, counted from the last piece of content: a blob that keeps arriving lands however
  // long it takes, and items without content (which cost the service nothing to send) are no
  // progress.
  const std::optional<Nanos> stall = stub.stall_limit;
  auto allowance = [&](std::uint64_t received) { return next_message(*stall, expected, received); };
  auto end_of = [](const MessageAllowance& a) { return stall_end(a.time()); };
  call->StartCall(&tag);
  call->WriteLast(protocol::encode_request(request), grpc::WriteOptions(), &tag);
  Step sent = step(cq, context, stall ? std::optional<WallTime>(stall_end(*stall)) : std::nullopt);
  if (sent == Step::kStalled) return support::err(stalled(MessageAllowance{*stall, 0}));
  bool reading = sent == Step::kDone;
  // The chunks' bytes stay in the received buffers until the stream is done; then they are copied
  // once into a buffer of the right size.
  std::vector<ReceivedChunk> chunks;
  std::uint64_t received = 0;
  std::optional<MessageAllowance> waiting;
  if (stall) waiting = allowance(received);
  std::optional<WallTime> until =
      waiting ? std::optional<WallTime>(end_of(*waiting)) : std::nullopt;
  grpc::ByteBuffer item;
  while (reading) {
    call->Read(&item, &tag);
    const Step read = step(cq, context, until);
    if (read == Step::kStalled) return support::err(stalled(*waiting));
    if (read == Step::kFailed) break;
    bool eof = false;
    auto chunk = receive_chunk(item, eof);
    if (!chunk.ok()) {
      context.TryCancel();
      return support::err(conclusive(status_from_grpc(chunk.error(), nullptr)));
    }
    if (chunk->length > 0) {
      received += chunk->length;
      if (max_bytes && received > *max_bytes) {
        context.TryCancel();
        return support::err(overflowed(*max_bytes, request));
      }
      if (stall) {
        waiting = allowance(received);
        until = end_of(*waiting);
      }
      if (stub.progress) stub.progress->answered(std::chrono::steady_clock::now());
      chunks.push_back(std::move(chunk).value());
    }
    if (eof) {
      // The rest of the stream is not read.
      context.TryCancel();
      place_chunks(chunks, place);
      return {};
    }
  }
  grpc::Status status;
  call->Finish(&status, &tag);
  if (step(cq, context, stall ? std::optional<WallTime>(stall_end(*stall)) : std::nullopt) ==
      Step::kStalled) {
    return support::err(stalled(MessageAllowance{*stall, 0}));
  }
  if (!status.ok()) return support::err(status_from_grpc(status, nullptr));
  place_chunks(chunks, place);
  return {};
}

}  // namespace kivo::client
