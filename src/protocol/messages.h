#pragma once
// The messages of the version-control service as plain values. Singular nested messages are
// optional (absent on the wire reads as absent); scalars absent on the wire read as 0, false or
// empty. Encoders and decoders are in codec.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/ids.h"

namespace kivo::protocol {

// Contents of a protobuf `bytes` field.
using Bytes = std::vector<std::uint8_t>;

// ---- Shared messages ---------------------------------------------------------------------------

// A 20-byte object id on the wire (a commit, a tree or a blob). The change-id message is the
// `ChangeId` value itself: both carry only their fixed-size bytes.
struct Oid {
  ObjectIdBytes value{};
  bool operator==(const Oid&) const = default;
};

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

struct Commit {
  std::optional<Oid> oid{};
  std::optional<Oid> tree_oid{};
  std::vector<Oid> parent_oids{};
  std::string author_name{};
  std::string author_email{};
  std::optional<Timestamp> author_time{};
  std::string committer_name{};
  std::string committer_email{};
  std::optional<Timestamp> committer_time{};
  std::string message{};
  bool has_conflicts = false;
  bool operator==(const Commit&) const = default;
};

struct Change {
  std::optional<ChangeId> id{};
  std::optional<Oid> current_commit_oid{};
  std::optional<Timestamp> created_at{};
  std::optional<Timestamp> updated_at{};
  std::uint64_t last_op_id = 0;
  bool is_conflicted = false;
  std::optional<Commit> current_commit{};
  bool operator==(const Change&) const = default;
};

struct BookmarkInfo {
  std::string bookmark_name{};
  std::optional<Oid> commit_oid{};
  std::uint64_t update_seq = 0;
  std::optional<Timestamp> updated_at{};
  bool operator==(const BookmarkInfo&) const = default;
};

struct RefInfo {
  std::string ref_name{};
  std::optional<Oid> target_oid{};
  std::int32_t kind = 0;  // an enumeration value the client does not interpret
  std::uint64_t update_seq = 0;
  std::optional<Timestamp> updated_at{};
  std::optional<ChangeId> change_id{};
  bool operator==(const RefInfo&) const = default;
};

enum class TreeEntryKind : std::int32_t {
  Unspecified = 0,
  Blob = 1,
  Tree = 2,
  Commit = 3,
  Symlink = 4,
};

// A number outside the enumeration reads as Unspecified.
TreeEntryKind tree_entry_kind_from_i32(std::int32_t value);
std::string_view debug_string(TreeEntryKind kind);

struct TreeEntry {
  std::string name{};
  std::uint32_t mode = 0;
  std::int32_t kind = 0;  // the number as sent; see entry_kind()
  std::optional<Oid> target_oid{};
  std::uint64_t size_bytes = 0;
  std::string symlink_target{};

  TreeEntryKind entry_kind() const { return tree_entry_kind_from_i32(kind); }
  bool operator==(const TreeEntry&) const = default;
};

struct ConflictInfo {
  std::string path{};
  std::vector<Oid> adds{};
  std::vector<Oid> removes{};
  bool operator==(const ConflictInfo&) const = default;
};

struct PageRequest {
  std::uint32_t page_size = 0;
  Bytes page_token{};
  bool operator==(const PageRequest&) const = default;
};

// ---- Responses ---------------------------------------------------------------------------------

struct GetChangeResponse {
  std::optional<Change> change{};
  std::vector<std::string> files{};
  std::vector<ConflictInfo> conflicts{};
  bool operator==(const GetChangeResponse&) const = default;
};

struct GetCommitResponse {
  std::optional<Commit> commit{};
  bool operator==(const GetCommitResponse&) const = default;
};

struct ResolveRefResponse {
  std::optional<RefInfo> ref{};
  bool operator==(const ResolveRefResponse&) const = default;
};

struct ListChangesResponse {
  std::vector<Change> changes{};
  Bytes next_page_token{};
  bool operator==(const ListChangesResponse&) const = default;
};

struct CreateChangeResponse {
  std::optional<Change> change{};
  bool operator==(const CreateChangeResponse&) const = default;
};

struct MoveBookmarkResponse {
  std::optional<BookmarkInfo> bookmark{};
  bool operator==(const MoveBookmarkResponse&) const = default;
};

struct CreateBookmarkResponse {
  std::optional<BookmarkInfo> bookmark{};
  bool operator==(const CreateBookmarkResponse&) const = default;
};

struct SnapshotChangeResponse {
  std::optional<ChangeId> change_id{};
  std::optional<Oid> commit_oid{};
  std::uint64_t evolog_id = 0;
  std::uint64_t compacted_through_op_id = 0;
  bool operator==(const SnapshotChangeResponse&) const = default;
};

struct BlobChunk {
  Bytes data{};
  bool eof = false;
  bool operator==(const BlobChunk&) const = default;
};

// A BlobChunk read in place: `data` lies in the bytes it was decoded from, which the reader keeps
// alive, so that a blob's bytes are copied once, into the whole blob.
struct BlobChunkView {
  std::span<const std::uint8_t> data{};
  bool eof = false;
};

struct ApplyOpsResponse {
  std::optional<ChangeId> change_id{};
  std::uint64_t previous_last_op_id = 0;
  std::uint64_t last_op_id = 0;
  std::uint32_t applied_ops_count = 0;
  bool operator==(const ApplyOpsResponse&) const = default;
};

struct ListRefsResponse {
  std::vector<RefInfo> refs{};
  Bytes next_page_token{};
  bool operator==(const ListRefsResponse&) const = default;
};

struct ListTreeResponse {
  std::vector<TreeEntry> entries{};
  Bytes next_page_token{};
  bool operator==(const ListTreeResponse&) const = default;
};

// ---- File operations ---------------------------------------------------------------------------

// A file's new content: a stored blob (`blob_oid`) or inline bytes (`content`). The chosen member
// is written even when empty; monostate writes nothing.
using FileSource = std::variant<std::monostate, Oid, Bytes>;

struct CreateFile {
  std::string path{};
  FileSource source{};
  std::uint32_t mode = 0;
};

struct DeletePath {
  std::string path{};
  bool recursive = false;
};

struct MovePath {
  std::string from_path{};
  std::string to_path{};
};

struct SetMode {
  std::string path{};
  std::uint32_t mode = 0;
};

struct SetSymlink {
  std::string path{};
  std::string target{};
};

struct ModifyFile {
  std::string path{};
  FileSource source{};
};

// One file operation; the alternative's index is its field number (monostate: none chosen).
struct Op {
  std::variant<std::monostate, CreateFile, DeletePath, MovePath, SetMode, SetSymlink, ModifyFile>
      op{};
};

// ---- Requests ----------------------------------------------------------------------------------

struct GetChangeRequest {
  std::string repo_id{};
  std::optional<ChangeId> change_id{};
};

struct GetCommitRequest {
  std::string repo_id{};
  std::optional<Oid> commit_oid{};
};

struct ResolveRefRequest {
  std::string repo_id{};
  std::string ref_name{};
};

struct ListChangesRequest {
  std::string repo_id{};
  std::optional<Oid> commit_oid{};
  std::optional<PageRequest> page{};
};

// Labels a caller may attach to a new change; the client never sets them. A oneof's chosen member
// is written even when empty or zero.
using ChangeLabelScalar = std::variant<std::monostate, std::string, std::int32_t>;

struct ChangeLabelValue {
  ChangeLabelScalar value{};  // 1 text or 2 number
};

struct ChangeLabelItem {
  std::string name{};
  ChangeLabelScalar value{};  // 2 text or 3 number
};

struct ChangeLabelList {
  std::vector<ChangeLabelItem> items{};
};

struct ChangeLabel {
  std::string key{};
  std::variant<std::monostate, ChangeLabelValue, ChangeLabelList> value{};  // 2 single or 3 list
};

struct CreateChangeRequest {
  std::string repo_id{};
  std::vector<Oid> parent_oids{};
  std::int32_t flags = 0;
  std::vector<ChangeLabel> labels{};
};

struct MoveBookmarkRequest {
  std::string repo_id{};
  std::string bookmark_name{};
  std::uint64_t expected_update_seq = 0;
  std::optional<Oid> commit_oid{};
};

struct CreateBookmarkRequest {
  std::string repo_id{};
  std::string bookmark_name{};
  std::optional<Oid> commit_oid{};
};

struct SnapshotChangeRequest {
  std::string repo_id{};
  std::optional<ChangeId> change_id{};
  std::optional<std::uint64_t> last_op_id{};  // written whenever present, even 0
  std::string message{};
  std::string author_name{};
  std::string author_email{};
  std::string author_login{};
  std::optional<Timestamp> author_time{};
  std::string committer_name{};
  std::string committer_email{};
  std::optional<Timestamp> committer_time{};
};

struct BlobRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct GetBlobRequest {
  std::string repo_id{};
  std::optional<Oid> blob_oid{};
  std::optional<BlobRange> range{};
};

struct ApplyOpsRequest {
  std::string repo_id{};
  std::optional<ChangeId> change_id{};
  std::optional<std::uint64_t> last_op_id{};  // written whenever present, even 0
  std::vector<Op> ops{};
  std::string client_token{};
};

struct ListRefsRequest {
  std::string repo_id{};
  std::string prefix{};
  std::optional<PageRequest> page{};
};

struct ListTreeRequest {
  std::string repo_id{};
  std::optional<Oid> tree_oid{};
  bool with_sizes = false;
  std::optional<PageRequest> page{};
};

}  // namespace kivo::protocol
