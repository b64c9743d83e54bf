#pragma once
// PathOids: the last step of every change of the service (RepoWriter, core/repo_writer.h), which
// points the records from the repository root down to a directory at their trees in the change's
// new root tree. The new trees are derived from the cached old listings where they can be (see
// data/tree_edit.h), on a worker while the service applies the change when asked, and listed
// otherwise.
//
// A component of the inode layer's state (KivoLLState::path_oids), given what it reads and
// changes: the inode table, the data layer, the writer's set of derived tree ids and the
// prefetcher. It runs under the repository's upgradable WriteState hold, which the change holds
// from before its fork until this step ends, so the rewrites of two changes land in the order of
// their snapshots; it lists trees through the client only and never takes the repository's lock.
// Records are read and changed under their `itable` entry, one at a time, never across a call into
// KivoData. KivoLL::update_path_oids and the locator's `repoint` are its callers.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_locator.h"
#include "core/inode_table.h"
#include "data/errors.h"
#include "data/kivo_data.h"
#include "data/prefetch.h"
#include "data/tree_edit.h"
#include "protocol/ids.h"
#include "support/result.h"

namespace kivo::core {

class PathOids {
 public:
  // `prefetcher` is the state's (none: prefetching disabled); read at each call.
  PathOids(InodeTable& inodes, data::KivoData& data, data::DerivedTreeIds& derived_trees,
           const std::shared_ptr<data::Prefetcher>& prefetcher)
      : inodes_(inodes), data_(data), derived_trees_(derived_trees), prefetcher_(prefetcher) {}
  PathOids(const PathOids&) = delete;
  PathOids& operator=(const PathOids&) = delete;

  // Points the records from the repository root down to `parent` (in `org`/`repo`) at their trees
  // in `new_root_tree`, and returns the object id of `entry_name` in the parent's new tree (none
  // when it is missing or a tree; a conflicted entry's first term). `changes` says what the
  // mutation did to the trees the records point at now: the new trees are then derived from
  // their cached old listings, and fetched only when that derivation does not arrive at
  // `new_root_tree` (see data/tree_edit.h).
  // `ahead`, when given, derived those trees while the service applied the mutation (see
  // derive_ahead); it is used when it started from the trees the records point at now and
  // from the same changes. Runs in the DEBUG span `KivoLL::update_path_oids`; however it ends,
  // the tree epoch is raised afterwards (InodeTable::trees_replaced).
  support::Result<std::optional<protocol::ObjectIdBytes>, data::InodeError> update(
      std::string_view org, std::string_view repo, std::uint64_t parent,
      const protocol::TreeId& new_root_tree, std::string_view entry_name,
      std::span<const data::TreeChange> changes, TreesAhead* ahead) const;
  // Starts deriving the trees `planned` will make in the repository of directory `parent`, on a
  // worker, so that hashing a wide directory's new tree overlaps the service's calls. Whatever
  // the worker found is checked when the service has answered; the result is joined at the
  // latest when it goes, and the caller keeps this component alive until then.
  std::shared_ptr<TreesAhead> derive_ahead(std::uint64_t parent,
                                           std::vector<data::TreeChange> planned) const;

 private:
  // The trees `changes` made, derived from the cached trees below the old tree of the
  // repository root `repo_root` (of `org`/`repo`) and put into the "trees" cache; empty when they
  // cannot be derived or do not arrive at `new_root_tree` (update then lists the new trees). A
  // derived tree whose old tree the prefetcher walked is handed to it as walked too.
  std::vector<std::pair<protocol::TreeId, data::SharedListing>> derive_trees(
      std::string_view org, std::string_view repo, std::uint64_t repo_root,
      const protocol::TreeId& new_root_tree, std::span<const data::TreeChange> changes,
      TreesAhead* ahead) const;

  InodeTable& inodes_;
  data::KivoData& data_;
  data::DerivedTreeIds& derived_trees_;
  const std::shared_ptr<data::Prefetcher>& prefetcher_;
};

}  // namespace kivo::core
