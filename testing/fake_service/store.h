#pragma once
// The in-memory version-control store behind the fake service: organisations, repositories,
// content-addressed blobs and trees, commits, changes with working trees, and bookmark refs.
// Every public member is thread-safe. Each repository has its own reader-writer lock; the
// organisations and the repository registry have another, which the service methods never take:
// they find a repository and check a key in an immutable index of the registry, republished
// whenever an organisation or a repository is added.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "object_id.h"
#include "support/result.h"
#include "tree.h"

namespace kivo::fake {

// gRPC status codes by number; the store speaks them without depending on gRPC.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  Code code = Code::kOk;
  std::string message;
};

template <class T>
using Res = support::Result<T, Status>;

inline support::Err<Status> fail(Code code, std::string message) {
  return support::Err<Status>{Status{code, std::move(message)}};
}

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
Timestamp now();

// Maps a mode as a client may send it (a Unix st_mode such as 0o100755, bare permission bits, or
// the service's own form) to the service's form of a file or link. Directories are refused.
std::optional<std::uint32_t> normalize_file_mode(std::uint32_t mode);

// Tree entry kinds by their wire numbers.
enum class EntryKind : int { kBlob = 1, kTree = 2, kSymlink = 4 };
EntryKind kind_of_mode(std::uint32_t mode);

struct Signature {
  std::string name;
  std::string email;
  Timestamp time;
};

// The terms of one conflicted path: the contents added and removed by the sides of the conflict.
struct ConflictTerms {
  std::vector<Oid> adds;
  std::vector<Oid> removes;
};
using Conflicts = std::map<std::string, ConflictTerms>;

struct Commit {
  Oid oid{};
  Oid tree{};
  std::vector<Oid> parents;
  Signature author;
  Signature committer;
  std::string message;
  ChangeKey change_id{};
  Conflicts conflicts;
};

// A change: a working tree that snapshots turn into the change's current commit. Every commit of a
// change has the change's parents, so history holds one commit per change.
struct Change {
  ChangeKey id{};
  Oid commit{};
  std::vector<Oid> parents;
  Oid tree{};
  Conflicts conflicts;
  Timestamp created_at;
  Timestamp updated_at;
  std::uint64_t last_op_id = 0;
};

struct ChangeState {
  Change change;
  Commit commit;
};

struct ChangeDetail {
  ChangeState state;
  std::vector<std::string> files;  // paths whose content differs from the first parent's tree
};

struct Ref {
  std::string name;
  Oid target{};
  ChangeKey change_id{};
  std::uint64_t update_seq = 0;
  Timestamp updated_at;
};

struct RepoInfo {
  std::string id;
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;  // the default bookmark's change, 32-letter text; empty without one
  std::string created_at;
  std::map<std::string, std::string> tags;
};

struct ListedEntry {
  TreeEntry entry;
  std::uint64_t size = 0;
  std::string symlink_target;
};

// File content given inline or as a stored blob.
using Content = std::variant<std::string, Oid>;

struct CreateFileOp {
  std::string path;
  Content content;
  std::uint32_t mode = 0;  // 0: a plain file
};
struct DeletePathOp {
  std::string path;
  bool recursive = false;
};
struct MovePathOp {
  std::string from;
  std::string to;
};
struct SetModeOp {
  std::string path;
  std::uint32_t mode = 0;
};
struct SetSymlinkOp {
  std::string path;
  std::string target;
};
struct ModifyFileOp {
  std::string path;
  Content content;
};
using FileOp =
    std::variant<CreateFileOp, DeletePathOp, MovePathOp, SetModeOp, SetSymlinkOp, ModifyFileOp>;

struct ApplyResult {
  ChangeKey change_id{};
  std::uint64_t previous_last_op_id = 0;
  std::uint64_t last_op_id = 0;
  std::uint32_t applied = 0;
};

struct SnapshotResult {
  ChangeKey change_id{};
  Oid commit{};
  std::uint64_t evolog_id = 0;
  std::uint64_t compacted_through_op_id = 0;
};

struct PageArgs {
  std::uint32_t page_size = 0;  // 0: the store's default
  std::string token;            // empty: the first page
};

template <class T>
struct Page {
  std::vector<T> items;
  std::string next_token;  // empty on the last page
};

struct StoreOptions {
  std::uint32_t default_page_size = 100;
  std::uint32_t max_page_size = 1000;
  std::uint32_t default_repo_page_size = 50;
};

// One file of a tree built in one go (seeding).
struct SeedFile {
  std::string path;
  Content content;
  std::uint32_t mode = kModeFile;  // service form; kModeLink makes the content a link target
};

class Store {
 public:
  explicit Store(StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const StoreOptions& options() const { return options_; }
  void set_default_page_size(std::uint32_t size);

  // Organisations and repositories. add_org replaces the key of an existing organisation.
  void add_org(const std::string& name, const std::string& api_key);
  bool has_org(const std::string& name) const;
  Res<std::string> create_repo(const std::string& org, const std::string& name,
                               const std::string& default_bookmark,
                               std::map<std::string, std::string> tags = {});
  std::optional<std::string> repo_id(const std::string& org, const std::string& name) const;
  std::optional<RepoInfo> repo(const std::string& org, const std::string& name) const;
  // Pages of an organisation's repositories in name order; the cursor is opaque text.
  Res<Page<RepoInfo>> list_repos(const std::string& org, const std::string& cursor,
                                 std::optional<std::int64_t> limit) const;

  // Whether `api_key` is the key of `org` / of the organisation owning `repo_id`. A key that
  // belongs to no organisation is Unauthenticated; a repository outside the key's organisation
  // is NotFound, so ids of other organisations stay unseen.
  Res<support::Unit> authorize_org(const std::string& org, std::string_view api_key) const;
  Res<support::Unit> authorize_repo(const std::string& repo_id, std::string_view api_key) const;

  // Objects, for seeding and edits from elsewhere.
  Res<Oid> put_blob(const std::string& repo_id, std::string content);
  Res<Oid> build_tree(const std::string& repo_id, const std::vector<SeedFile>& files,
                      const std::vector<std::string>& empty_dirs = {});
  // A tree of exactly `entries` (in git's order), names a seed could not make included.
  Res<Oid> put_tree(const std::string& repo_id, std::vector<TreeEntry> entries);
  // A new change holding one commit of `tree` on `parents`.
  Res<ChangeState> commit_change(const std::string& repo_id, const std::vector<Oid>& parents,
                                 const Oid& tree, const std::string& message,
                                 const Conflicts& conflicts = {});
  // A change edited elsewhere: applies `ops` and snapshots the change with `message`.
  Res<SnapshotResult> add_commit(const std::string& repo_id, const ChangeKey& change,
                                 const std::vector<FileOp>& ops, const std::string& message);
  // Points a bookmark at a commit whatever its sequence (creating it when absent).
  Res<Ref> force_bookmark(const std::string& repo_id, const std::string& name, const Oid& commit);

  // The service methods.
  Res<ChangeDetail> get_change(const std::string& repo_id, const ChangeKey& id) const;
  Res<Commit> get_commit(const std::string& repo_id, const Oid& oid) const;
  Res<Ref> resolve_ref(const std::string& repo_id, const std::string& name) const;
  Res<Page<ChangeState>> list_changes(const std::string& repo_id, const Oid& from,
                                      const PageArgs& page) const;
  Res<Page<Ref>> list_refs(const std::string& repo_id, const std::string& prefix,
                           const PageArgs& page) const;
  Res<Page<ListedEntry>> list_tree(const std::string& repo_id, const Oid& tree,
                                   const PageArgs& page) const;
  Res<ChangeState> create_change(const std::string& repo_id, const std::vector<Oid>& parents);
  Res<Ref> create_bookmark(const std::string& repo_id, const std::string& name, const Oid& commit);
  Res<Ref> move_bookmark(const std::string& repo_id, const std::string& name,
                         std::uint64_t expected_update_seq, const Oid& commit);
  // All operations apply or none does.
  Res<ApplyResult> apply_ops(const std::string& repo_id, const ChangeKey& change,
                             const std::vector<FileOp>& ops);
  Res<SnapshotResult> snapshot_change(const std::string& repo_id, const ChangeKey& change,
                                      const std::string& message,
                                      std::optional<Signature> author = std::nullopt,
                                      std::optional<Signature> committer = std::nullopt);
  Res<std::shared_ptr<const std::string>> get_blob(const std::string& repo_id,
                                                   const Oid& oid) const;

 private:
  struct Repo;
  struct Org {
    std::string api_key;
    std::map<std::string, std::string> repos;  // name to id
  };

  // The registry as the service methods read it; never changed once published.
  struct Index;
  // Lock-free: a repository is never removed, so the pointer stays valid.
  Res<Repo*> find_repo(const std::string& repo_id) const;
  // Publishes a new index of orgs_ and repos_; mu_ held exclusively.
  void publish_index_locked();
  Res<ChangeState> commit_change_locked(Repo& repo, const std::vector<Oid>& parents,
                                        const Oid& tree, const std::string& message,
                                        const Conflicts& conflicts);
  // Takes the repository's lock; mu_ may be held (registry before repository, never the reverse).
  RepoInfo info_of(const Repo& repo) const;
  std::uint32_t page_size(std::uint32_t requested) const;

  StoreOptions options_;  // default_page_size guarded by mu_; the rest never changes
  std::atomic<std::uint32_t> default_page_size_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Org> orgs_;                               // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<Repo>> repos_;  // guarded by mu_, by id
  std::atomic<const Index*> index_{nullptr};                      // written with mu_ held
  // Every index published, kept until the store goes: a reader may still hold an older one.
  std::vector<std::unique_ptr<const Index>> indexes_;  // guarded by mu_
};

}  // namespace kivo::fake
