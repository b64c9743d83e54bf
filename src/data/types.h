#pragma once
// Tree entries as the data layer keeps them: what the "trees" cache holds, what the prefetcher
// walks and what the inode layer looks names up in. A symbolic link's target is its blob's
// content, never a field of the listing.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/ids.h"
#include "protocol/messages.h"

namespace kivo::data {

enum class EntryKind : std::uint8_t { File, Dir, Symlink };

struct EntryObject {
  struct Tree {
    protocol::TreeId id;
    bool operator==(const Tree&) const = default;
  };
  // A file's content or a symbolic link's target text.
  struct Blob {
    protocol::ObjectIdBytes id;
    bool operator==(const Blob&) const = default;
  };
  // The sides of a conflicted path.
  struct Conflicted {
    std::vector<protocol::ObjectIdBytes> adds;
    std::vector<protocol::ObjectIdBytes> removes;
    bool operator==(const Conflicted&) const = default;
  };
  std::variant<Tree, Blob, Conflicted> v;
  bool operator==(const EntryObject&) const = default;

  // How many object ids the entry carries (1, or both sides of a conflict).
  std::size_t id_count() const;
};

struct DirEntry {
  std::string name;
  EntryObject object;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  EntryKind kind = EntryKind::File;
  bool operator==(const DirEntry&) const = default;
};

// Never fails; an unknown kind becomes a File with a WARN.
DirEntry tree_entry_from_proto(protocol::TreeEntry entry);

std::string_view debug_string(EntryKind kind);
std::string debug_string(const EntryObject& object, bool pretty = false);
std::string debug_string(const DirEntry& entry, bool pretty = false);

}  // namespace kivo::data
