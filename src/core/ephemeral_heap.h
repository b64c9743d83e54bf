#pragma once
// EphemeralHeap: the local-only part of every mounted repository, files, directories and
// symlinks that never reach the service. Each repository has a tree of EphemeralNodes rooted at
// a directory node made on first use; the heap indexes only those roots, and the inode layer
// holds nodes directly. File contents and symlink targets live on an MmapHeap; the node
// structure, names and maps in ordinary memory. Nothing is persisted.
//
// Locks, in this order (never the reverse):
//   1. `repo_roots`, a read-write lock released before any node lock is taken;
//   2. node locks, one read-write lock per node: a directory's before a child's, both shared
//      (child lookup and listing); a write hold covers one node only;
//   3. the MmapHeap's chunk list, then its allocator (a write or truncate grows the node's buffer
//      under the node's write lock; a dropped buffer frees into the allocator).
// All locks are synchronous and held for one operation only; none is held across a wait for
// other work. Results that carry bytes are copies made under the node's lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mmap_heap.h"
#include "data/errors.h"
#include "data/kv_cache.h"
#include "data/types.h"
#include "protocol/modes.h"
#include "support/mutex.h"
#include "support/result.h"

namespace kivo::core {

// A node's own kind tag; EntryKind, which callers see, numbers the kinds differently.
enum class NodeKind : std::uint16_t { kFile = 0, kSymlink = 1, kDirectory = 2 };

// A string hash with a per-map random key (KeyedStringHash) that also finds std::string_view keys.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return hash(name); }
  data::KeyedStringHash hash;
};

// One local-only file, symlink or directory. Shared by its parent, the heap's root map and any
// number of inode records; a node removed from its parent stays valid for every holder.
// Dropping the last reference frees its buffer to the MmapHeap, or for a directory its children.
class EphemeralNode {
  struct Key {};

 public:
  using Children =
      std::unordered_map<std::string, std::shared_ptr<EphemeralNode>, NameHash, std::equal_to<>>;
  // Made only by EphemeralHeap.
  EphemeralNode(Key, NodeKind kind, std::uint16_t perm, HeapBuf bytes);
  // Frees a directory's subtree level by level, not by one nested destructor per level.
  ~EphemeralNode();

  // Fixed at creation, so read without the lock.
  NodeKind kind() const { return kind_; }

 private:
  friend class EphemeralHeap;

  const NodeKind kind_;
  mutable support::SharedMutex mu_{support::LockRank::kEphemeralHeap};
  std::uint16_t perm_ GUARDED_BY(mu_);                // 0 for a symlink, which reports 0o777
  HeapBuf bytes_ GUARDED_BY(mu_);                     // a file's content or a symlink's target
  std::optional<Children> children_ GUARDED_BY(mu_);  // set for a directory only
};

using NodeRef = std::shared_ptr<EphemeralNode>;

// A child as lookup and listing report it.
struct EphemeralEntry {
  std::string name;
  NodeRef node;
  std::uint64_t size = 0;  // content length, target length, or number of children
  std::uint16_t perm = 0;  // 0o777 for a symlink
  data::EntryKind kind = data::EntryKind::File;
};

struct EphemeralAttr {
  std::uint16_t perm = 0;
  data::EntryKind kind = data::EntryKind::File;
  std::uint64_t size = 0;
};

class EphemeralHeap {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Error = data::EphemeralHeapError;
  template <class T>
  using Result = support::Result<T, Error>;

  static constexpr std::uint16_t kRootPerm = protocol::file_mode::kDirPerm;
  static constexpr std::uint16_t kSymlinkPerm = protocol::file_mode::kLinkPerm;

  // The MmapHeap in `directory` (MmapHeap::create; `origin` as there), with no roots yet.
  static Result<EphemeralHeap> create(std::filesystem::path directory,
                                      std::uint64_t first_chunk_size,
                                      MmapHeap::DirOrigin origin = MmapHeap::DirOrigin::kExisting);
  EphemeralHeap(EphemeralHeap&&) noexcept = default;
  EphemeralHeap& operator=(EphemeralHeap&&) noexcept = default;

  // The repository's root directory, made with perm 0755 on first use.
  NodeRef repo_root(std::string_view org, std::string_view repo);
  // Drops the map's reference to the root; nodes that others hold stay usable.
  void remove_repo(std::string_view org, std::string_view repo);
  // The node at a repository-relative path ("/"-separated, empty components skipped, the empty
  // path being the root, which is made if absent); nullptr when a component is missing or a
  // node on the way is not a directory.
  NodeRef resolve(std::string_view org, std::string_view repo, std::string_view path);

  static NodeRef new_dir(std::uint16_t perm);
  Result<NodeRef> new_file(std::span<const std::uint8_t> bytes, std::uint16_t perm);
  Result<NodeRef> new_symlink(std::span<const std::uint8_t> target);

  // None when `dir` is not a directory or has no such child.
  static std::optional<EphemeralEntry> child(const EphemeralNode& dir, std::string_view name);
  // Inserts or replaces; WrongNodeKind when `dir` is not a directory.
  static Result<void> add_child(EphemeralNode& dir, std::string_view name, NodeRef child);
  // The child `name` of `dir`, inserting `made` in one hold when there is none: callers making
  // the same name at once all get one node. nullptr when `dir` is not a directory.
  static NodeRef child_or_add(EphemeralNode& dir, std::string_view name, NodeRef made);
  // nullptr when `dir` is not a directory or has no such child.
  static NodeRef remove_child(EphemeralNode& dir, std::string_view name);
  // Raised whenever a node leaves the tree it was in (removed, replaced, or its repository's root
  // dropped), in any heap: a node found by a walk while this read the same is still attached.
  static std::uint64_t detachments() { return detached_.load(std::memory_order_acquire); }
  // In the map's order, which means nothing; empty for a node that is not a directory.
  static std::vector<EphemeralEntry> list(const EphemeralNode& dir);
  static EphemeralAttr attr(const EphemeralNode& node);

  // Bytes [offset, min(len, offset + size)); empty at or past the end; none for a non-file.
  static std::optional<Bytes> read(const EphemeralNode& file, std::uint64_t offset,
                                   std::uint64_t size);
  static std::optional<Bytes> read_all(const EphemeralNode& file);
  // Writes at `offset`, a gap before it reading as zeros; returns bytes.size(). WrongNodeKind
  // for a non-file; Heap when the buffer cannot grow (or offset + size passes 2^64), the
  // content then unchanged.
  Result<std::uint64_t> write(EphemeralNode& file, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes);
  // Longer: new bytes are zeros. Shorter: the length is cut, the capacity kept.
  Result<void> truncate(EphemeralNode& file, std::uint64_t len);
  // The whole content becomes `bytes`, in one hold of the node: no reader sees it emptied or part
  // written. WrongNodeKind for a non-file; Heap (content unchanged) when no buffer can hold it.
  Result<void> replace(EphemeralNode& file, std::span<const std::uint8_t> bytes);
  // No change for a symlink.
  static void set_perm(EphemeralNode& node, std::uint16_t perm);
  static std::optional<Bytes> read_link(const EphemeralNode& symlink);

  const MmapHeap& heap() const { return heap_; }

 private:
  using RepoKey = std::pair<std::string, std::string>;
  struct RepoKeyHash {
    std::size_t operator()(const RepoKey& k) const;
    data::KeyedStringHash hash;
  };
  struct RepoRoots {
    support::SharedMutex mu{support::LockRank::kEphemeralHeap};
    std::unordered_map<RepoKey, NodeRef, RepoKeyHash> map GUARDED_BY(mu);
  };

  explicit EphemeralHeap(MmapHeap heap);
  static NodeRef make_node(NodeKind kind, std::uint16_t perm, HeapBuf bytes);
  // Requires the child's parent lock (or none) held; takes the child's lock shared.
  static EphemeralEntry entry_of(std::string name, const NodeRef& child);

  MmapHeap heap_;
  std::unique_ptr<RepoRoots> repo_roots_;
  static inline std::atomic<std::uint64_t> detached_{0};
};

}  // namespace kivo::core
