#pragma once
// The values of the inode layer: what one inode table record holds (attributes, name, backing,
// reference count, stale flag), the notices the layer sends outwards, and what opendir hands back.
// Plain values with no locks of their own; the table that holds them is KivoLLState::itable
// (core/kivo_ll.h), which says who guards them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ephemeral_heap.h"
#include "data/types.h"

namespace kivo::core {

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
  // created files until they are flushed (content in KivoLLState::local_contents).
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

struct InodeRecord {
  InodeAttr attr;
  std::string name;  // the entry name under the parent; empty for the root
  InodeBacking backing;
  std::uint64_t ref_count = 0;  // live InodeHandles on this record
  std::uint8_t stale = 0;       // bit 0: detached by a repository reset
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
