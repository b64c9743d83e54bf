#pragma once
// Derives the trees of the commit a mutation made from the cached trees of the commit it was made
// on and what the mutation did, so that a mutation in a wide directory does not fetch that
// directory's new listing again.
//
// A derivation is used only when the root tree it arrives at has the id the service reported for
// the new commit. Ids hash the whole content (object_ids.h), so equal ids mean every derived tree
// holds exactly the entries, in exactly the order, of the tree the service made; any difference
// (another writer's operations in between, an old listing that was not current, a service that
// derives ids otherwise) gives another id, and the caller asks the service as before. The old
// listings themselves are checked against their ids before they are edited, so a listing is
// derived only from one that is known to be its tree's entries in object order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/tree_listing.h"
#include "data/types.h"
#include "protocol/ids.h"
#include "protocol/modes.h"
#include "support/mutex.h"

namespace kivo::data {

// What one operation did to the repository's tree, as the service applies it; paths are
// repository-relative.
struct TreeChange {
  // A file or link at `path` (create, symlink), replacing a file or link of that name; missing
  // directories above it are made.
  struct Put {
    std::string path;
    std::uint32_t mode = protocol::tree_mode::kFile;
    EntryKind kind = EntryKind::File;
    protocol::ObjectIdBytes blob{};
    std::uint64_t size = 0;
    bool operator==(const Put&) const = default;
  };
  // New content of the file at `path`, which keeps its mode (a flush).
  struct Content {
    std::string path;
    protocol::ObjectIdBytes blob{};
    std::uint64_t size = 0;
    bool operator==(const Content&) const = default;
  };
  // A new mode of the file at `path`.
  struct Mode {
    std::string path;
    std::uint32_t mode = protocol::tree_mode::kFile;
    bool operator==(const Mode&) const = default;
  };
  // The entry at `path` is gone (unlink, rmdir).
  struct Remove {
    std::string path;
    bool operator==(const Remove&) const = default;
  };
  // The entry at `from` now lies at `to`, replacing a file or link there.
  struct Move {
    std::string from;
    std::string to;
    bool operator==(const Move&) const = default;
  };
  std::variant<Put, Content, Mode, Remove, Move> v;
  bool operator==(const TreeChange&) const = default;
};

// The entry named `name` in `entries`, found by a binary search that takes them to be in object
// order (as a derived listing is); null when the search finds none, which an unordered listing
// may give for a name it holds.
const DirEntry* find_in_object_order(std::span<const DirEntry> entries, std::string_view name);

class TreeEditor {
 public:
  // `claim` answers a tree's entries, the editor's own, from the cache only (it never fetches);
  // `known_in_order` says whether a listing is already known to be its tree's entries in object
  // order (one this editor derived before), sparing the check of its id.
  using Claim = std::function<std::optional<std::vector<DirEntry>>(const protocol::TreeId&)>;
  TreeEditor(protocol::TreeId old_root, Claim claim,
             std::function<bool(const protocol::TreeId&)> known_in_order);

  // Applies one change to the trees; false when it cannot be derived from what is cached or does
  // not fit the old trees (the editor is then spent, and finish gives nothing).
  bool apply(const TreeChange& change);

  struct Derived {
    protocol::TreeId id;
    std::vector<DirEntry> entries;
    // The tree this one replaces at its path; none for a directory the changes made.
    std::optional<protocol::TreeId> replaced;
    // The entries the changes put here with a new object (a file made or rewritten, an entry
    // moved in, a directory made), by name; a subdirectory that is only re-pointed at its
    // own derived tree is not among them.
    std::vector<DirEntry> added;
  };
  // Every tree the changes made, when the derived root tree has the id `new_root`; none otherwise.
  std::optional<std::vector<Derived>> finish(const protocol::TreeId& new_root) &&;
  // Every tree the changes made, the root last, whatever its id; none when the changes could not
  // be applied. For a caller that learns the root's id later and compares it then.
  std::optional<std::vector<Derived>> finish() &&;

 private:
  // The directories loaded form a tree of their own: each is found from its parent by name, so
  // reaching a directory n levels down costs its path's length, not n times it.
  struct Dir {
    Dir* parent = nullptr;  // null for the root
    std::string name;       // in the parent
    std::size_t depth = 0;  // the root's is 0
    std::vector<DirEntry> entries;
    bool changed = false;
    std::optional<protocol::TreeId> old;              // the tree it was loaded from
    std::set<std::string> added;                      // names given a new object
    std::map<std::string, Dir*, std::less<>> loaded;  // subdirectories loaded, by name
  };
  // The directory at `path` ("" is the root), loaded from its old listing; with `make`, a
  // directory the old tree lacks starts empty. Null when it cannot be had.
  Dir* dir(std::string_view path, bool make);
  // The subdirectory `name` of `parent`, loaded as dir() loads it.
  Dir* child(Dir& parent, std::string_view name, bool make);
  // The directory at `path` when it is loaded already; null otherwise. Loads nothing.
  Dir* loaded_dir(std::string_view path);
  std::optional<std::vector<DirEntry>> old_listing(const protocol::TreeId& id) const;
  bool fail();

  protocol::TreeId old_root_;
  Claim claim_;
  std::function<bool(const protocol::TreeId&)> known_in_order_;
  std::deque<Dir> dirs_;  // in loading order, the root first; addresses stay put
  bool failed_ = false;
};

// Ids of the trees whose listings a TreeEditor derived (and the caller cached); the most recent
// kCapacity are kept. Thread-safe.
class DerivedTreeIds {
 public:
  static constexpr std::size_t kCapacity = 256;
  bool contains(const protocol::TreeId& id) const EXCLUDES(mu_);
  void add(const protocol::TreeId& id) EXCLUDES(mu_);

 private:
  mutable support::Mutex mu_;
  std::deque<protocol::TreeId> order_ GUARDED_BY(mu_);  // oldest first
  std::set<protocol::TreeId> ids_ GUARDED_BY(mu_);
};

// Listings that mutations replaced, kept for their arrays: a mutation copies its directory's
// current listing into the array of one of these (taken out of the "trees" cache once no one
// holds it) rather than into new memory, and the listing it copied joins them. The current
// listing itself stays in the cache meanwhile, for readers. The most recent kCapacity are kept.
// Thread-safe.
class ReplacedListings {
 public:
  static constexpr std::size_t kCapacity = 32;
  struct Replaced {
    protocol::TreeId tree;
    std::size_t capacity = 0;  // the entries its listing's array has room for
  };
  // A listing was replaced.
  void add(const Replaced& replaced);
  // `tree` is current again: a mutation made a tree it had replaced.
  void erase(const protocol::TreeId& tree);
  // The array of a replaced listing with room for `size` entries (and not many times that),
  // still holding its entries for the caller to assign over, when `take` hands one over (it does
  // so only for a listing no one holds); an empty array otherwise.
  std::vector<DirEntry> reuse(
      std::size_t size,
      const std::function<std::shared_ptr<TreeListing>(const protocol::TreeId&)>& take);

 private:
  support::Mutex mu_;
  std::deque<Replaced> order_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace kivo::data
