// KivoData: the "trees" cache read and filled without a fetch, for listings that the inode layer
// derives itself after a mutation (tree_edit.h).

#include "data/kivo_data.h"
#include "data/object_ids.h"

namespace kivo::data {

SharedListing KivoData::cached_listing(
    const protocol::TreeId& tree) const {
  static const protocol::TreeId kEmpty = *tree_object_id({});
  if (tree == kEmpty) return std::make_shared<const TreeListing>();
  return caches_->trees->get(tree);
}

SharedListing KivoData::remember_listing(
    const protocol::TreeId& tree, std::vector<DirEntry> entries) {
  return caches_->trees->insert(tree, TreeListing(std::move(entries)));
}

}  // namespace kivo::data
