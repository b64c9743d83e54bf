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

std::optional<std::vector<DirEntry>> KivoData::claim_listing(const protocol::TreeId& tree) {
  if (std::shared_ptr<TreeListing> taken = caches_->trees->take(tree)) {
    return std::move(*taken).release_entries();
  }
  SharedListing listing = cached_listing(tree);
  if (!listing) return std::nullopt;
  // Room for the entries a mutation adds, so that inserting them moves entries but copies none.
  std::vector<DirEntry> entries;
  entries.reserve(listing->size() + listing->size() / 8 + 1);
  entries.assign(listing->begin(), listing->end());
  return entries;
}

SharedListing KivoData::remember_listing(
    const protocol::TreeId& tree, std::vector<DirEntry> entries) {
  return caches_->trees->insert(tree, TreeListing(std::move(entries)));
}

}  // namespace kivo::data
