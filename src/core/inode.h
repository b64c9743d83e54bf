#pragma once
// The values of the inode layer: what one inode table record holds (attributes, name, backing,
// reference count, stale flag), the notices the layer sends outwards, and what opendir hands back.
// Plain values with no locks of their own; the table that holds them is InodeTable
// (core/inode_table.h), which says who guards them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ephemeral_heap.h"
#include "data/types.h"

namespace kivo::core {

// The root directory's inode number.
inline constexpr std::uint64_t kRootIno = 1;

// Wall-clock time, seconds and nanoseconds since the Unix epoch.
using WallTime = std::chrono::system_clock::time_point;

// A tree (directories), a blob (files and links) or the terms of a conflicted file.
using StoredObject = data::EntryObject;

struct InodeAttr {
  std::optional<std::uint64_t> parent;  // none only for the root
  WallTime crtime;                      // set when the record is made, never changed
  WallTime mtime;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;  // 0 for directories
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t perm = 0;
  data::EntryKind kind = data::EntryKind::File;
  bool operator==(const InodeAttr&) const = default;
};

// Where an inode's content comes from.
struct InodeBacking {
  // A stored entry at a path the ignore rules match; its local changes live in `overlay`.
  struct Ignored {
    StoredObject object;
    NodeRef overlay;  // none until the first local change
  };
  // An entry of the repository's current commit.
  struct Stored {
    StoredObject object;
  };
  // No stored object: the root, organisations, local directories at paths that are not ignored,
  // created files until they are flushed (content in the table's local contents).
  struct Local {};
  // A node of the ephemeral heap.
  struct Ephemeral {
    NodeRef node;
  };
  std::variant<Ignored, Stored, Local, Ephemeral> v;

  // The stored object of an Ignored or Stored backing; nullptr for the others.
  const StoredObject* stored_object() const;
  // The tree id when the backing is a stored or ignored tree; none otherwise.
  std::optional<protocol::TreeId> tree() const;
};

// What keeps a record in the table: the live InodeHandles on it (low 32 bits) and the records
// that hold a unit on it as their parent (high 32 bits), in one atomic word, so that "both are
// zero" is one observation. Either half is raised under the record's `itable` entry held shared
// (the record cannot be removed meanwhile); the word is brought to zero only under the entry held
// exclusively, where the decision to evict is made (core/inode_table.cc). A plain read or
// assignment touches the handle half only. Copies load the word: records are copied or moved only
// under the entry's lock.
class RefCount {
 public:
  static constexpr std::uint64_t kHandle = 1;
  static constexpr std::uint64_t kChild = std::uint64_t{1} << 32;

  RefCount() = default;
  RefCount(const RefCount& other) : word_(other.word()) {}
  RefCount& operator=(const RefCount& other) {
    word_.store(other.word(), std::memory_order_relaxed);
    return *this;
  }
  // Sets the handle half; the child half stays.
  RefCount& operator=(std::uint64_t handles) {
    word_.store((word() & ~(kChild - 1)) | (handles & (kChild - 1)), std::memory_order_relaxed);
    return *this;
  }
  operator std::uint64_t() const { return handles(); }

  std::uint64_t handles() const { return word() & (kChild - 1); }
  std::uint64_t children() const { return word() >> 32; }
  std::uint64_t word() const { return word_.load(std::memory_order_acquire); }
  // Raises one half by `unit` (kHandle or kChild); allowed under the entry held shared.
  void add(std::uint64_t unit) const { word_.fetch_add(unit, std::memory_order_relaxed); }
  // The word itself, for the table's compare-and-swap; changes under a shared hold must never
  // bring it to zero.
  std::atomic<std::uint64_t>& atomic() const { return word_; }

 private:
  mutable std::atomic<std::uint64_t> word_{0};
};

// The tree epoch (InodeTable::tree_epoch, core/inode_table.h) at which a record was last seen to
// agree with its parent's listing, or the one that a rewrite re-pointing the record at a new tree
// publishes when it ends. Only raised (an atomic, like RefCount, so also under the record's entry
// held shared); copies load it.
class ListedEpoch {
 public:
  ListedEpoch() = default;
  explicit ListedEpoch(std::uint64_t epoch) : value_(epoch) {}
  ListedEpoch(const ListedEpoch& other) : value_(other.get()) {}
  ListedEpoch& operator=(const ListedEpoch& other) {
    value_.store(other.get(), std::memory_order_relaxed);
    return *this;
  }

  std::uint64_t get() const { return value_.load(std::memory_order_acquire); }
  // Raises the epoch to `epoch` unless it is there already.
  void raise(std::uint64_t epoch) const {
    std::uint64_t cur = get();
    while (cur < epoch && !value_.compare_exchange_weak(cur, epoch, std::memory_order_acq_rel)) {
    }
  }

 private:
  mutable std::atomic<std::uint64_t> value_{0};
};

// Where a record lies, as a walk up its parents found it (KivoLL::resolve_repo_location): valid
// while no record has moved since (InodeTable::moves is still `moves`), so a walk from a record
// below stops at the first one that knows its place instead of going up to the repository.
struct KnownLocation {
  std::uint64_t moves = 0;
  // The records the full walk reads from this one up to its repository root, this one included.
  std::uint64_t reads = 0;
  std::string org;
  std::string repo;
  std::string path;
};

struct InodeRecord {
  InodeAttr attr;
  std::string name;  // the entry name under the parent; empty for the root
  InodeBacking backing;
  RefCount ref_count;  // live InodeHandles on this record, and child records holding it
  // The number of the record this one holds a child unit on (its parent when it was made or
  // moved), 0 for none: a record with live children is never evicted, so a child can always walk
  // up to its repository. Changed only under this record's entry held exclusively.
  std::uint64_t parent_unit = 0;
  // bit 0: detached, by a repository reset or by the removal of its name while it is held
  std::uint8_t stale = 0;
  // Answers a lookup of its name without the parent's listing only while this is the current
  // tree epoch (see KivoLL::lookup_bound).
  ListedEpoch epoch;
  std::shared_ptr<const KnownLocation> location;  // none until a walk starts here
  bool is_stale() const { return (stale & 1) != 0; }
};

// A notice that something cached outside the inode layer about an inode is out of date.
struct Invalidation {
  // The data or attributes of this inode changed.
  struct Inode {
    std::uint64_t ino;
  };
  // The binding of this name under this parent changed.
  struct Entry {
    std::uint64_t parent;
    std::string name;
  };
  std::variant<Inode, Entry> v;
};

// Receives Invalidation notices; called on any thread, never under a lock of the inode layer.
using Invalidator = std::function<void(Invalidation)>;

// A copy of what a child's record held when KivoLL::peek_child looked at it.
struct PeekedChild {
  InodeAttr attr;
  // The blob of a file read from the repository (stored, neither ignored nor conflicted).
  std::optional<protocol::ObjectIdBytes> blob;
  // A stored conflicted file: its size is its rendering's, which getattr works out.
  bool conflicted = false;
};

// What one peek along a whole path found (InodeTable::peek_path): how many directories at its
// head (all but the last component) the records answered, every one above each answered the same
// way, the deepest one's attributes, and what the last component names when every directory above
// it was answered and the leaf was asked for (none when it needs the full lookup).
struct PeekedPath {
  std::size_t dirs = 0;
  InodeAttr dir_attr;
  std::optional<PeekedChild> leaf;
};

// One element of KivoLL::children_by_parent.
struct ChildEntry {
  std::string name;
  std::uint64_t ino = 0;
  std::uint64_t parent = 0;
};

// Permission bits from a tree entry's mode, which the service sends as the decimal digits of the
// octal mode (100755 means 0o100755): directories, executables and submodules 0o755, links
// 0o777, anything else 0o644.
std::uint16_t perm_from_mode(std::uint32_t mode);

std::string debug_string(const InodeAttr& attr, bool pretty = false);
std::string debug_string(const InodeBacking& backing, bool pretty = false);
std::string debug_string(const Invalidation& invalidation, bool pretty = false);

}  // namespace kivo::core
