#pragma once
// The methods of the version-control service: request path, kind, and the request and response
// messages each one carries. Free of gRPC; calls.h puts the messages into gRPC buffers.

#include <array>
#include <string_view>

#include "protocol/messages.h"

namespace kivo::protocol {

inline constexpr std::string_view kServiceName = "kivo.vcs.VCSService";

enum class MethodKind { Unary, ServerStreaming };

struct MethodInfo {
  std::string_view name;  // the bare method name, e.g. "GetChange"
  std::string_view path;  // "/" + service name + "/" + name
  MethodKind kind;
};

// One reply per request. The list methods are unary too: one call per page.
template <class Req, class Resp>
struct UnaryMethod : MethodInfo {
  using Request = Req;
  using Response = Resp;
};

// A stream of Resp items per request.
template <class Req, class Resp>
struct StreamingMethod : MethodInfo {
  using Request = Req;
  using Response = Resp;
};

namespace methods {

inline constexpr UnaryMethod<GetChangeRequest, GetChangeResponse> kGetChange{
    {"GetChange", "/kivo.vcs.VCSService/GetChange", MethodKind::Unary}};
inline constexpr UnaryMethod<GetCommitRequest, GetCommitResponse> kGetCommit{
    {"GetCommit", "/kivo.vcs.VCSService/GetCommit", MethodKind::Unary}};
inline constexpr UnaryMethod<ResolveRefRequest, ResolveRefResponse> kResolveRef{
    {"ResolveRef", "/kivo.vcs.VCSService/ResolveRef", MethodKind::Unary}};
inline constexpr UnaryMethod<ListChangesRequest, ListChangesResponse> kListChanges{
    {"ListChanges", "/kivo.vcs.VCSService/ListChanges", MethodKind::Unary}};
inline constexpr UnaryMethod<CreateChangeRequest, CreateChangeResponse> kCreateChange{
    {"CreateChange", "/kivo.vcs.VCSService/CreateChange", MethodKind::Unary}};
inline constexpr UnaryMethod<MoveBookmarkRequest, MoveBookmarkResponse> kMoveBookmark{
    {"MoveBookmark", "/kivo.vcs.VCSService/MoveBookmark", MethodKind::Unary}};
inline constexpr UnaryMethod<CreateBookmarkRequest, CreateBookmarkResponse> kCreateBookmark{
    {"CreateBookmark", "/kivo.vcs.VCSService/CreateBookmark", MethodKind::Unary}};
inline constexpr UnaryMethod<SnapshotChangeRequest, SnapshotChangeResponse> kSnapshotChange{
    {"SnapshotChange", "/kivo.vcs.VCSService/SnapshotChange", MethodKind::Unary}};
inline constexpr StreamingMethod<GetBlobRequest, BlobChunk> kGetBlob{
    {"GetBlob", "/kivo.vcs.VCSService/GetBlob", MethodKind::ServerStreaming}};
inline constexpr UnaryMethod<ApplyOpsRequest, ApplyOpsResponse> kApplyOps{
    {"ApplyOps", "/kivo.vcs.VCSService/ApplyOps", MethodKind::Unary}};
inline constexpr UnaryMethod<ListRefsRequest, ListRefsResponse> kListRefs{
    {"ListRefs", "/kivo.vcs.VCSService/ListRefs", MethodKind::Unary}};
inline constexpr UnaryMethod<ListTreeRequest, ListTreeResponse> kListTree{
    {"ListTree", "/kivo.vcs.VCSService/ListTree", MethodKind::Unary}};

}  // namespace methods

// All twelve, in the service's order.
inline constexpr std::array<MethodInfo, 12> kMethods = {
    methods::kGetChange,      methods::kGetCommit,      methods::kResolveRef,
    methods::kListChanges,    methods::kCreateChange,   methods::kMoveBookmark,
    methods::kCreateBookmark, methods::kSnapshotChange, methods::kGetBlob,
    methods::kApplyOps,       methods::kListRefs,       methods::kListTree,
};

// Whether a call of the method at `path` may change what the service holds; only the reads are
// known not to.
constexpr bool changes_service(std::string_view path) {
  constexpr std::array<MethodInfo, 7> kReads = {
      methods::kGetChange, methods::kGetCommit, methods::kResolveRef, methods::kListChanges,
      methods::kGetBlob,   methods::kListRefs,  methods::kListTree,
  };
  for (const MethodInfo& read : kReads) {
    if (read.path == path) return false;
  }
  return true;
}

}  // namespace kivo::protocol
