/*
 * Serves the VCSService methods over gRPC with handlers that take and return raw byte buffers.
 * Requests are parsed and replies serialized in this file, so a scripted fault can replace the
 * reply bytes or clear a field. Every call first goes through begin(), which parses, counts,
 * journals, takes the scripted action, applies the latency and any fault that comes before the
 * body, and checks the key. unary() or get_blob() then runs the body against the Store, and the
 * fill()/put() helpers turn the store's types into protobuf replies. request_json() makes the
 * journal's JSON after the fact. GrpcServer starts and stops the server around a RawService.
 */
#include "grpc_server.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kivo/vcs/vcs.pb.h"

namespace kivo::fake {

namespace pb = ::kivo::vcs;

namespace {

constexpr const char* kPathPrefix = "/kivo.vcs.VCSService/";

// Joins the buffer's slices into one string. If the dump fails the result is empty, and begin()
// then parses it as a request with every field unset.
std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One slice holding a copy of the bytes.
grpc::ByteBuffer make_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status to_grpc(const Status& s) {
  // A plain numeric cast, so each Code value must share its number with the matching
  // grpc::StatusCode.
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message);
}

Res<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file is reported as kInvalidArgument, naming the path.
  if (!in) return fail(Code::kInvalidArgument, "cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Clears the field at a dotted path ("change.current_commit.oid") of a reply.
Res<support::Unit> clear_field(google::protobuf::Message& message, const std::string& path) {
  google::protobuf::Message* m = &message;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    // The last segment, which has no dot, takes the rest of the path, because a substr length of
    // npos runs to the end.
    std::string name = path.substr(start, dot == std::string::npos ? dot : dot - start);
    // For "change.current_commit.oid" the loop finds "change", then "current_commit" inside it,
    // and clears "oid" in the innermost message. A name that no message has fails the call with
    // kInternal.
    const auto* field = m->GetDescriptor()->FindFieldByName(name);
    if (!field) return fail(Code::kInternal, "scripted drop of unknown field " + path);
    const auto* refl = m->GetReflection();
    if (dot == std::string::npos) {
      refl->ClearField(m, field);
      return support::Unit{};
    }
    if (field->is_repeated() ||
        field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      return fail(Code::kInternal, "scripted drop below a non-message field " + path);
    }
    // Steps into the sub-message. Protobuf's MutableMessage creates it when it is unset, so
    // clearing below an absent parent leaves that parent present but empty.
    m = refl->MutableMessage(m, field);
    start = dot + 1;
  }
}

Res<Oid> read_oid(bool present, const pb::Oid& msg, const char* field) {
  // An absent field and a value of the wrong size both give kInvalidArgument. The second message
  // reports how many bytes arrived.
  if (!present) return fail(Code::kInvalidArgument, fmt::format("{} is required", field));
  auto oid = oid_from_bytes(msg.value());
  if (!oid) {
    return fail(Code::kInvalidArgument,
                fmt::format("{} must hold 20 bytes, got {}", field, msg.value().size()));
  }
  return *oid;
}

Res<ChangeKey> read_change(bool present, const pb::ChangeId& msg) {
  // Same checks as read_oid, for a change id of 16 bytes.
  if (!present) return fail(Code::kInvalidArgument, "change_id is required");
  auto id = change_from_bytes(msg.value());
  if (!id) {
    return fail(Code::kInvalidArgument,
                fmt::format("change_id must hold 16 bytes, got {}", msg.value().size()));
  }
  return *id;
}

void put(pb::Oid* out, const Oid& oid) { out->set_value(std::string(as_bytes(oid))); }
void put(pb::ChangeId* out, const ChangeKey& id) { out->set_value(std::string(as_bytes(id))); }
void put(pb::Timestamp* out, const Timestamp& t) {
  out->set_seconds(t.seconds);
  out->set_nanos(t.nanos);
}

void fill(pb::Commit* out, const Commit& c) {
  put(out->mutable_oid(), c.oid);
  put(out->mutable_tree_oid(), c.tree);
  for (const Oid& p : c.parents) put(out->add_parent_oids(), p);
  out->set_author_name(c.author.name);
  out->set_author_email(c.author.email);
  put(out->mutable_author_time(), c.author.time);
  out->set_committer_name(c.committer.name);
  out->set_committer_email(c.committer.email);
  put(out->mutable_committer_time(), c.committer.time);
  out->set_message(c.message);
  // The flag is derived from whether the commit's conflict list has any entries.
  out->set_has_conflicts(!c.conflicts.empty());
}

void fill(pb::Change* out, const ChangeState& s) {
  put(out->mutable_id(), s.change.id);
  put(out->mutable_current_commit_oid(), s.change.commit);
  put(out->mutable_created_at(), s.change.created_at);
  put(out->mutable_updated_at(), s.change.updated_at);
  out->set_last_op_id(s.change.last_op_id);
  // Same rule for the change: conflicted when its conflict map is non-empty.
  out->set_is_conflicted(!s.change.conflicts.empty());
  fill(out->mutable_current_commit(), s.commit);
}

// Bookmark refs carry this kind number; clients do not interpret it.
constexpr int kRefKindBookmark = 1;

void fill(pb::RefInfo* out, const Ref& r) {
  out->set_ref_name(r.name);
  put(out->mutable_target_oid(), r.target);
  // Every ref is reported with this same kind.
  out->set_kind(kRefKindBookmark);
  out->set_update_seq(r.update_seq);
  put(out->mutable_updated_at(), r.updated_at);
  put(out->mutable_change_id(), r.change_id);
}

void fill(pb::BookmarkInfo* out, const Ref& r) {
  // Cuts the first 11 characters, the length of "refs/heads/", without checking them. The ref must
  // already be a bookmark under that prefix.
  out->set_bookmark_name(r.name.substr(std::string_view("refs/heads/").size()));
  put(out->mutable_commit_oid(), r.target);
  out->set_update_seq(r.update_seq);
  put(out->mutable_updated_at(), r.updated_at);
}

PageArgs page_args(const pb::PageRequest& page) { return {page.page_size(), page.page_token()}; }

std::optional<Signature> signature(const std::string& name, const std::string& email, bool has_time,
                                   const pb::Timestamp& time) {
  // With no name, no email and no time, the store gets nullopt and chooses the signature itself.
  if (name.empty() && email.empty() && !has_time) return std::nullopt;
  // Only whole seconds are kept: a given time of 12.5 s becomes {12, 0}. A missing time takes the
  // current second. An empty name or email gets the fixed defaults below.
  Signature s{name, email, has_time ? Timestamp{time.seconds(), 0} : Timestamp{now().seconds, 0}};
  if (s.name.empty()) s.name = "Kivo Service";
  if (s.email.empty()) s.email = "service@kivo.invalid";
  return s;
}

Res<Content> content_of(bool is_blob, const pb::Oid& blob, bool is_bytes, const std::string& bytes,
                        const char* op) {
  // A blob reference is checked before inline bytes. A blob_oid of the wrong size fails here with
  // read_oid's error.
  if (is_blob) return Content{KIVO_TRY(read_oid(true, blob, "blob_oid"))};
  if (is_bytes) return Content{bytes};
  // Neither source set: kInvalidArgument, naming the operation, e.g. "create_file without
  // content".
  return fail(Code::kInvalidArgument, fmt::format("{} without content", op));
}

Res<FileOp> file_op(const pb::Op& op) {
  switch (op.op_case()) {
    case pb::Op::kCreateFile: {
      const auto& o = op.create_file();
      Content c = KIVO_TRY(content_of(o.has_blob_oid(), o.blob_oid(),
                                      o.source_case() == pb::CreateFile::kContent, o.content(),
                                      "create_file"));
      return FileOp{CreateFileOp{o.path(), std::move(c), o.mode()}};
    }
    case pb::Op::kDeletePath:
      return FileOp{DeletePathOp{op.delete_path().path(), op.delete_path().recursive()}};
    case pb::Op::kMovePath:
      return FileOp{MovePathOp{op.move_path().from_path(), op.move_path().to_path()}};
    case pb::Op::kSetMode:
      return FileOp{SetModeOp{op.set_mode().path(), op.set_mode().mode()}};
    case pb::Op::kSetSymlink:
      return FileOp{SetSymlinkOp{op.set_symlink().path(), op.set_symlink().target()}};
    case pb::Op::kModifyFile: {
      const auto& o = op.modify_file();
      Content c = KIVO_TRY(content_of(o.has_blob_oid(), o.blob_oid(),
                                      o.source_case() == pb::ModifyFile::kContent, o.content(),
                                      "modify_file"));
      return FileOp{ModifyFileOp{o.path(), std::move(c)}};
    }
    case pb::Op::OP_NOT_SET:
      // Falls through to the failure below, as would any kind this switch does not list.
      break;
  }
  return fail(Code::kInvalidArgument, "operation without a kind");
}

std::string bearer_key(const grpc::ServerContext& ctx) {
  // Takes the first "authorization" entry that begins with "Bearer " (the match is case-sensitive)
  // and strips those 7 characters. With no such entry the key is empty, and authorize_repo decides
  // what that means.
  auto range = ctx.client_metadata().equal_range("authorization");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->second.data(), it->second.size());
    if (v.rfind("Bearer ", 0) == 0) return std::string(v.substr(7));
  }
  return "";
}

}  // namespace

// Outside the anonymous namespace: GrpcServer::Impl holds one, and a type with linkage that
// holds a type without it draws a warning where this file is compiled inside another (the unity
// build).
class RawService final : public grpc::Service {
 public:
  RawService(Store& store, Control& control, std::size_t chunk_size)
      : store_(store), control_(control), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
    add_unary<pb::GetChangeRequest>("/kivo.vcs.VCSService/GetChange", &RawService::get_change);
    add_unary<pb::GetCommitRequest>("/kivo.vcs.VCSService/GetCommit", &RawService::get_commit);
    add_unary<pb::ResolveRefRequest>("/kivo.vcs.VCSService/ResolveRef", &RawService::resolve_ref);
    add_unary<pb::ListChangesRequest>("/kivo.vcs.VCSService/ListChanges",
                                      &RawService::list_changes);
    add_unary<pb::CreateChangeRequest>("/kivo.vcs.VCSService/CreateChange",
                                       &RawService::create_change);
    add_unary<pb::MoveBookmarkRequest>("/kivo.vcs.VCSService/MoveBookmark",
                                       &RawService::move_bookmark);
    add_unary<pb::CreateBookmarkRequest>("/kivo.vcs.VCSService/CreateBookmark",
                                         &RawService::create_bookmark);
    add_unary<pb::SnapshotChangeRequest>("/kivo.vcs.VCSService/SnapshotChange",
                                         &RawService::snapshot_change);
    // GetBlob streams its reply, so it gets a server-streaming handler instead of add_unary.
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/kivo.vcs.VCSService/GetBlob", grpc::internal::RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<RawService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](RawService* s, grpc::ServerContext* ctx, const grpc::ByteBuffer* req,
               grpc::ServerWriter<grpc::ByteBuffer>* writer) {
              return s->get_blob(*ctx, *req, *writer);
            },
            this)));
    add_unary<pb::ApplyOpsRequest>("/kivo.vcs.VCSService/ApplyOps", &RawService::apply_ops);
    add_unary<pb::ListRefsRequest>("/kivo.vcs.VCSService/ListRefs", &RawService::list_refs);
    add_unary<pb::ListTreeRequest>("/kivo.vcs.VCSService/ListTree", &RawService::list_tree);
  }

 private:
  // A parsed request with the bookkeeping every call gets before its body runs.
  template <class Req>
  struct Call {
    // The parsed request, with every field unset until begin() parses it.
    Req request;
    std::string method;
    std::optional<FaultAction> action;
    // Created in begin() and destroyed with the Call when unary() or get_blob() returns, so the
    // call counts as in flight for its whole run, streaming included.
    std::optional<Control::CallGuard> guard;
  };

  template <class Req, class Resp>
  void add_unary(const char* path, Res<Resp> (RawService::*body)(const Req&)) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<RawService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [path, body](RawService* s, grpc::ServerContext* ctx, const grpc::ByteBuffer* in,
                         grpc::ByteBuffer* out) {
              return s->unary<Req>(path, body, *ctx, *in, *out);
            },
            this)));
  }

  // Parses, counts, journals and runs the scripted action up to the point where the body would
  // run. An early status (a scripted failure, a bad request, a refused key) ends the call.
  template <class Req>
  std::optional<grpc::Status> begin(const char* path, grpc::ServerContext& ctx,
                                    const grpc::ByteBuffer& in, Call<Req>& call) {
    // "/kivo.vcs.VCSService/GetBlob" becomes "GetBlob", the same name that Control's counts and
    // scripts use.
    call.method = std::string(path).substr(std::string_view(kPathPrefix).size());
    std::string bytes = buffer_bytes(in);
    if (!call.request.ParseFromString(bytes)) {
      // A request that fails to parse ends here: it is neither counted nor journaled, and it does
      // not use up a script.
      return grpc::Status(grpc::StatusCode::INTERNAL, "failed to parse request");
    }
    std::string object = object_of(call.request);
    // Counted before the scripted action and the key check, so calls that are scripted to fail or
    // that are refused still show in the counts.
    call.guard.emplace(control_.enter(call.method, object));
    journal(call.method, object, std::move(bytes), ctx);
    // Each counted call uses up one scripted action, even one it never acts on because the key
    // check below refuses the call.
    call.action = control_.next_action(call.method);
    // The service-wide latency is added to every call, before the scripted delay, hang or failure.
    if (const auto latency = control_.latency(); latency.count() > 0) {
      std::this_thread::sleep_for(latency);
    }
    if (call.action) {
      // Added before the outcome is known, so the trailers go out with a scripted failure as well
      // as with a normal reply.
      for (const auto& [key, value] : call.action->trailing_metadata) {
        ctx.AddTrailingMetadata(key, value);
      }
      switch (call.action->kind) {
        case FaultAction::Kind::kFail:
          // A GetBlob failure with after_items set is left to get_blob, which fails after that
          // many chunks. Every other failure ends the call here.
          if (call.action->after_items == 0 || call.method != "GetBlob") {
            return grpc::Status(static_cast<grpc::StatusCode>(call.action->code),
                                call.action->message);
          }
          break;
        case FaultAction::Kind::kDelay:
          std::this_thread::sleep_for(call.action->delay);
          break;
        case FaultAction::Kind::kHang:
          // Hangs here unless this is GetBlob with after_items set; in that case get_blob hangs
          // partway through the stream.
          if (call.action->after_items == 0 || call.method != "GetBlob") control_.hang(call.method);
          break;
        case FaultAction::Kind::kDrip:
        case FaultAction::Kind::kRawReply:
        case FaultAction::Kind::kDropField:
        case FaultAction::Kind::kHttpReply:
        case FaultAction::Kind::kFloodBody:
        case FaultAction::Kind::kFloodItems:
        case FaultAction::Kind::kThrottle:
          break;
      }
    }
    // The key is checked only after the faults, so a scripted fault shows even to a caller with a
    // bad key.
    auto auth = store_.authorize_repo(call.request.repo_id(), bearer_key(ctx));
    if (!auth) return to_grpc(auth.error());
    return std::nullopt;
  }

  template <class Req, class Resp>
  grpc::Status unary(const char* path, Res<Resp> (RawService::*body)(const Req&),
                     grpc::ServerContext& ctx, const grpc::ByteBuffer& in, grpc::ByteBuffer& out) {
    Call<Req> call;
    if (auto early = begin(path, ctx, in, call)) return *early;
    // A raw reply skips the body, so the store is neither read nor changed.
    if (call.action && call.action->kind == FaultAction::Kind::kRawReply) {
      out = make_buffer(call.action->raw);
      return grpc::Status::OK;
    }
    Res<Resp> reply = (this->*body)(call.request);
    if (!reply) return to_grpc(reply.error());
    // The field is cleared after the body has run, so any change the body made to the store stays.
    if (call.action && call.action->kind == FaultAction::Kind::kDropField) {
      auto dropped = clear_field(*reply, call.action->field);
      if (!dropped) return to_grpc(dropped.error());
    }
    out = make_buffer(reply->SerializeAsString());
    return grpc::Status::OK;
  }

  grpc::Status get_blob(grpc::ServerContext& ctx, const grpc::ByteBuffer& in,
                        grpc::ServerWriter<grpc::ByteBuffer>& writer) {
    Call<pb::GetBlobRequest> call;
    if (auto early = begin("/kivo.vcs.VCSService/GetBlob", ctx, in, call)) return *early;
    const pb::GetBlobRequest& req = call.request;
    auto oid = read_oid(req.has_blob_oid(), req.blob_oid(), "blob_oid");
    if (!oid) return to_grpc(oid.error());
    auto blob = store_.get_blob(req.repo_id(), *oid);
    if (!blob) return to_grpc(blob.error());
    const std::string& data = **blob;
    // With no range set, both values are 0 and the whole blob is sent.
    std::uint64_t offset = req.range().offset(), length = req.range().length();
    // An offset equal to the size is allowed. A 10-byte blob read from offset 10 gives one empty
    // chunk with eof set.
    if (offset > data.size()) {
      return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          fmt::format("offset {} beyond the blob's {} bytes", offset, data.size()));
    }
    // Compared against what is left, so a length near the type's limit cannot wrap the end.
    std::uint64_t end =
        length == 0 || length >= data.size() - offset ? data.size() : offset + length;
    const FaultAction* action = call.action ? &*call.action : nullptr;
    std::uint32_t sent = 0;
    for (std::uint64_t pos = offset;; ++sent) {
      // sent counts the chunks written so far. If after_items is beyond the blob's last chunk, the
      // stream ends normally before the fault is reached.
      if (action && action->after_items == sent) {
        if (action->kind == FaultAction::Kind::kFail) {
          return grpc::Status(static_cast<grpc::StatusCode>(action->code), action->message);
        }
        // A raw reply with after_items 0 is written as the first item, since begin() does not act
        // on this kind.
        if (action->kind == FaultAction::Kind::kRawReply) {
          writer.Write(make_buffer(action->raw));
          return grpc::Status::OK;
        }
        // sent > 0 keeps this from hanging twice: a hang with after_items 0 already happened in
        // begin().
        if (action->kind == FaultAction::Kind::kHang && sent > 0) control_.hang(call.method);
      }
      // The wait comes before every chunk, the first included. Cancellation is checked after each
      // wait.
      if (action && action->kind == FaultAction::Kind::kDrip) {
        std::this_thread::sleep_for(action->delay);
        if (ctx.IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      }
      std::uint64_t n = std::min<std::uint64_t>(chunk_size_, end - pos);
      // With a rate of 500 bytes a second, a 1000-byte chunk is held for 2 seconds before it is
      // written.
      if (action && action->kind == FaultAction::Kind::kThrottle &&
          !crawl(ctx, n, action->bytes_per_second)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      }
      pb::BlobChunk chunk;
      chunk.set_data(data.substr(pos, n));
      pos += n;
      chunk.set_eof(pos == end);
      // Each chunk, the last included, has the field cleared before it is sent.
      if (action && action->kind == FaultAction::Kind::kDropField) {
        auto dropped = clear_field(chunk, action->field);
        if (!dropped) return to_grpc(dropped.error());
      }
      const bool flood = action && action->kind == FaultAction::Kind::kFloodItems;
      // Under a flood even the blob's last chunk goes out without eof, so the client keeps
      // reading.
      if (flood) chunk.set_eof(false);
      // Write returns false once the stream is closed, and the call then ends as cancelled.
      if (!writer.Write(make_buffer(chunk.SerializeAsString()))) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      }
      if (pos == end && flood) return flood_items(ctx, action->raw, writer);
      if (pos == end) return grpc::Status::OK;
    }
  }

  // Waits the time `bytes` take at `rate` bytes a second, as a slow link would take to carry them;
  // false when the client hung up meanwhile.
  static bool crawl(grpc::ServerContext& ctx, std::uint64_t bytes, std::uint64_t rate) {
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.IsCancelled()) return false;
      // Sleeps in steps of at most 20 ms, so a client that hangs up is noticed quickly.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
    return !ctx.IsCancelled();
  }

  // Chunks holding `data` until the client hangs up.
  static grpc::Status flood_items(grpc::ServerContext& ctx, const std::string& data,
                                  grpc::ServerWriter<grpc::ByteBuffer>& writer) {
    pb::BlobChunk chunk;
    chunk.set_data(data);
    // The chunk is serialized once and the same buffer is written again and again.
    const grpc::ByteBuffer item = make_buffer(chunk.SerializeAsString());
    while (!ctx.IsCancelled() && writer.Write(item)) {
    }
    // The flood ends only when the client goes, so it always reports cancellation.
    return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  }

  // Keeps the request's bytes; its JSON text is made only if the journal is read.
  void journal(const std::string& method, const std::string& object, std::string bytes,
               const grpc::ServerContext& ctx) {
    // With the journal off, no entry is built and no metadata is copied.
    if (!control_.journal_enabled()) return;
    // The JSON request is left empty and marked to render, so the parsing cost is paid only if a
    // test reads the journal.
    JournalEntry entry{method, object, "", std::move(bytes), {}, now(), true};
    for (const auto& [k, v] : ctx.client_metadata()) {
      entry.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    control_.record(std::move(entry));
  }

  // The object a call is about, for per-object counts.
  static std::string object_of(const pb::GetChangeRequest& r) {
    auto id = change_from_bytes(r.change_id().value());
    // Malformed id bytes give an empty object name, and the call is still counted under it.
    return id ? change_text(*id) : "";
  }
  static std::string hex_of(const pb::Oid& oid) {
    auto o = oid_from_bytes(oid.value());
    return o ? to_hex(*o) : "";
  }
  static std::string object_of(const pb::GetCommitRequest& r) { return hex_of(r.commit_oid()); }
  static std::string object_of(const pb::ResolveRefRequest& r) { return r.ref_name(); }
  static std::string object_of(const pb::ListChangesRequest& r) { return hex_of(r.commit_oid()); }
  static std::string object_of(const pb::CreateChangeRequest& r) {
    // Only the first parent is used as the object; with no parents the object is empty.
    return r.parent_oids_size() ? hex_of(r.parent_oids(0)) : "";
  }
  static std::string object_of(const pb::MoveBookmarkRequest& r) { return r.bookmark_name(); }
  static std::string object_of(const pb::CreateBookmarkRequest& r) { return r.bookmark_name(); }
  static std::string object_of(const pb::SnapshotChangeRequest& r) {
    auto id = change_from_bytes(r.change_id().value());
    return id ? change_text(*id) : "";
  }
  static std::string object_of(const pb::GetBlobRequest& r) { return hex_of(r.blob_oid()); }
  static std::string object_of(const pb::ApplyOpsRequest& r) {
    auto id = change_from_bytes(r.change_id().value());
    return id ? change_text(*id) : "";
  }
  static std::string object_of(const pb::ListRefsRequest& r) { return r.prefix(); }
  static std::string object_of(const pb::ListTreeRequest& r) { return hex_of(r.tree_oid()); }

  Res<pb::GetChangeResponse> get_change(const pb::GetChangeRequest& req) {
    ChangeKey id = KIVO_TRY(read_change(req.has_change_id(), req.change_id()));
    ChangeDetail detail = KIVO_TRY(store_.get_change(req.repo_id(), id));
    pb::GetChangeResponse resp;
    fill(resp.mutable_change(), detail.state);
    // The files come from the store's change detail, and each conflict lists the ids of its added
    // and removed sides.
    for (const std::string& f : detail.files) resp.add_files(f);
    for (const auto& [path, terms] : detail.state.change.conflicts) {
      pb::ConflictInfo* info = resp.add_conflicts();
      info->set_path(path);
      for (const Oid& a : terms.adds) put(info->add_adds(), a);
      for (const Oid& r : terms.removes) put(info->add_removes(), r);
    }
    return resp;
  }

  Res<pb::GetCommitResponse> get_commit(const pb::GetCommitRequest& req) {
    Oid oid = KIVO_TRY(read_oid(req.has_commit_oid(), req.commit_oid(), "commit_oid"));
    Commit commit = KIVO_TRY(store_.get_commit(req.repo_id(), oid));
    pb::GetCommitResponse resp;
    fill(resp.mutable_commit(), commit);
    return resp;
  }

  Res<pb::ResolveRefResponse> resolve_ref(const pb::ResolveRefRequest& req) {
    Ref ref = KIVO_TRY(store_.resolve_ref(req.repo_id(), req.ref_name()));
    pb::ResolveRefResponse resp;
    fill(resp.mutable_ref(), ref);
    return resp;
  }

  Res<pb::ListChangesResponse> list_changes(const pb::ListChangesRequest& req) {
    Oid from = KIVO_TRY(read_oid(req.has_commit_oid(), req.commit_oid(), "commit_oid"));
    auto page = KIVO_TRY(store_.list_changes(req.repo_id(), from, page_args(req.page())));
    pb::ListChangesResponse resp;
    for (const ChangeState& s : page.items) fill(resp.add_changes(), s);
    resp.set_next_page_token(page.next_token);
    return resp;
  }

  Res<pb::CreateChangeResponse> create_change(const pb::CreateChangeRequest& req) {
    std::vector<Oid> parents;
    // Any malformed parent fails the whole call with read_oid's error for "parent_oids".
    for (const pb::Oid& p : req.parent_oids())
      parents.push_back(KIVO_TRY(read_oid(true, p, "parent_oids")));
    ChangeState state = KIVO_TRY(store_.create_change(req.repo_id(), parents));
    pb::CreateChangeResponse resp;
    fill(resp.mutable_change(), state);
    return resp;
  }

  Res<pb::MoveBookmarkResponse> move_bookmark(const pb::MoveBookmarkRequest& req) {
    Oid commit = KIVO_TRY(read_oid(req.has_commit_oid(), req.commit_oid(), "commit_oid"));
    // The expected update sequence is passed through as given; the store decides whether it
    // matches.
    Ref ref = KIVO_TRY(store_.move_bookmark(req.repo_id(), req.bookmark_name(),
                                            req.expected_update_seq(), commit));
    pb::MoveBookmarkResponse resp;
    fill(resp.mutable_bookmark(), ref);
    return resp;
  }

  Res<pb::CreateBookmarkResponse> create_bookmark(const pb::CreateBookmarkRequest& req) {
    Oid commit = KIVO_TRY(read_oid(req.has_commit_oid(), req.commit_oid(), "commit_oid"));
    Ref ref = KIVO_TRY(store_.create_bookmark(req.repo_id(), req.bookmark_name(), commit));
    pb::CreateBookmarkResponse resp;
    fill(resp.mutable_bookmark(), ref);
    return resp;
  }

  Res<pb::SnapshotChangeResponse> snapshot_change(const pb::SnapshotChangeRequest& req) {
    ChangeKey id = KIVO_TRY(read_change(req.has_change_id(), req.change_id()));
    // Each signature may be nullopt (see signature()), which leaves that side to the store.
    auto result = KIVO_TRY(store_.snapshot_change(
        req.repo_id(), id, req.message(),
        signature(req.author_name(), req.author_email(), req.has_author_time(), req.author_time()),
        signature(req.committer_name(), req.committer_email(), req.has_committer_time(),
                  req.committer_time())));
    pb::SnapshotChangeResponse resp;
    put(resp.mutable_change_id(), result.change_id);
    put(resp.mutable_commit_oid(), result.commit);
    resp.set_evolog_id(result.evolog_id);
    resp.set_compacted_through_op_id(result.compacted_through_op_id);
    return resp;
  }

  Res<pb::ApplyOpsResponse> apply_ops(const pb::ApplyOpsRequest& req) {
    ChangeKey id = KIVO_TRY(read_change(req.has_change_id(), req.change_id()));
    std::vector<FileOp> ops;
    for (int i = 0; i < req.ops_size(); ++i) {
      auto op = file_op(req.ops(i));
      if (!op) {
        // Keeps the op's error code and prefixes its index, e.g. "ops[2]: modify_file without
        // content". Every op is checked before the store sees any of them.
        return fail(op.error().code, fmt::format("ops[{}]: {}", i, op.error().message));
      }
      ops.push_back(std::move(op).value());
    }
    ApplyResult result = KIVO_TRY(store_.apply_ops(req.repo_id(), id, ops));
    pb::ApplyOpsResponse resp;
    put(resp.mutable_change_id(), result.change_id);
    resp.set_previous_last_op_id(result.previous_last_op_id);
    resp.set_last_op_id(result.last_op_id);
    resp.set_applied_ops_count(result.applied);
    return resp;
  }

  Res<pb::ListRefsResponse> list_refs(const pb::ListRefsRequest& req) {
    auto page = KIVO_TRY(store_.list_refs(req.repo_id(), req.prefix(), page_args(req.page())));
    pb::ListRefsResponse resp;
    for (const Ref& r : page.items) fill(resp.add_refs(), r);
    resp.set_next_page_token(page.next_token);
    return resp;
  }

  Res<pb::ListTreeResponse> list_tree(const pb::ListTreeRequest& req) {
    Oid tree = KIVO_TRY(read_oid(req.has_tree_oid(), req.tree_oid(), "tree_oid"));
    auto page = KIVO_TRY(store_.list_tree(req.repo_id(), tree, page_args(req.page())));
    pb::ListTreeResponse resp;
    for (const ListedEntry& e : page.items) {
      pb::TreeEntry* out = resp.add_entries();
      out->set_name(e.entry.name);
      out->set_mode(e.entry.mode);
      // The kind is derived from the mode, and the size is set only when the request asks for
      // sizes.
      out->set_kind(static_cast<pb::TreeEntryKind>(kind_of_mode(e.entry.mode)));
      put(out->mutable_target_oid(), e.entry.oid);
      if (req.with_sizes()) out->set_size_bytes(e.size);
      out->set_symlink_target(e.symlink_target);
    }
    resp.set_next_page_token(page.next_token);
    return resp;
  }

  Store& store_;
  Control& control_;
  std::size_t chunk_size_;
};

namespace {

template <class Req>
std::string json_of(const std::string& bytes) {
  Req request;
  std::string out;
  // Bytes that do not parse render as an empty string.
  if (!request.ParseFromString(bytes)) return out;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps the proto field names (snake_case) instead of JSON camelCase. The print status is
  // ignored, so on failure the text is whatever was written.
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(request, &out, options);
  return out;
}

}  // namespace

std::string request_json(const std::string& method, const std::string& bytes) {
  using Render = std::string (*)(const std::string&);
  // Built once, on first use. A method name not in the map renders as an empty string.
  static const std::map<std::string, Render, std::less<>> kRenderers{
      {"GetChange", json_of<pb::GetChangeRequest>},
      {"GetCommit", json_of<pb::GetCommitRequest>},
      {"ResolveRef", json_of<pb::ResolveRefRequest>},
      {"ListChanges", json_of<pb::ListChangesRequest>},
      {"CreateChange", json_of<pb::CreateChangeRequest>},
      {"MoveBookmark", json_of<pb::MoveBookmarkRequest>},
      {"CreateBookmark", json_of<pb::CreateBookmarkRequest>},
      {"SnapshotChange", json_of<pb::SnapshotChangeRequest>},
      {"GetBlob", json_of<pb::GetBlobRequest>},
      {"ApplyOps", json_of<pb::ApplyOpsRequest>},
      {"ListRefs", json_of<pb::ListRefsRequest>},
      {"ListTree", json_of<pb::ListTreeRequest>},
  };
  auto it = kRenderers.find(method);
  return it == kRenderers.end() ? std::string() : it->second(bytes);
}

struct GrpcServer::Impl {
  Control* control = nullptr;
  std::unique_ptr<RawService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // Set on the first stop(), so later calls and the destructor do nothing.
  bool stopped = false;
};

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcServer::~GrpcServer() { stop(); }

int GrpcServer::port() const { return impl_->port; }

Res<std::unique_ptr<GrpcServer>> GrpcServer::start(Store& store, Control& control,
                                                   const FakeServiceOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->control = &control;
  impl->service = std::make_unique<RawService>(store, control, options.blob_chunk_size);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back(
        {KIVO_TRY(read_file(options.tls->key_file)), KIVO_TRY(read_file(options.tls->cert_file))});
    creds = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  std::string address = fmt::format("127.0.0.1:{}", options.grpc_port);
  builder.AddListeningPort(address, creds, &impl->port);
  builder.RegisterService(impl->service.get());
  // Whole file contents travel in one ApplyOps request.
  builder.SetMaxReceiveMessageSize(256 << 20);
  // Several completion queues with their own pollers, so that concurrent callers are not served
  // through one queue. A handler runs on the polling thread that picked its call up; with the
  // default bounds (one to two pollers per queue) every call beyond the second made a thread and
  // every finished one let a thread exit, so concurrent calls paid a thread start each. Threads
  // that finish a call now keep polling, up to 16 per queue.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 4);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 2);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 16);
  impl->server = builder.BuildAndStart();
  // A port left at 0 means the listening port could not be bound.
  if (!impl->server || impl->port == 0) {
    return fail(Code::kUnavailable, "cannot listen on " + address);
  }
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

void GrpcServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // Shuts down the shared control first, so handlers that hang return before Shutdown waits for
  // them. The control stays shut down, for every method, until reopen().
  impl_->control->shutdown();
  // Idle client connections would hold Shutdown until its deadline; calls still running after a
  // short grace period are cancelled.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  impl_->server->Wait();
}

}  // namespace kivo::fake
