// KivoData: the "trees" cache read and filled without a fetch, for listings that the inode layer
// derives itself after a mutation (tree_edit.h).

#include <algorithm>

#include "data/kivo_data.h"
#include "data/object_ids.h"

namespace kivo::data {

SharedListing KivoData::cached_listing(const protocol::TreeId& tree) const {
  static const protocol::TreeId kEmpty = *tree_object_id({});
  if (tree == kEmpty) return std::make_shared<const TreeListing>();
  return caches_->trees->get(tree);
}

std::optional<std::vector<DirEntry>> KivoData::claim_listing(
    const protocol::TreeId& tree, std::vector<ReplacedListings::Replaced>& claimed) {
  SharedListing listing = cached_listing(tree);
  if (!listing) return std::nullopt;
  const std::size_t size = listing->size();
  // Room for an entry a mutation adds; more when new memory is needed anyway, so that the arrays
  // of a growing directory are not outgrown by every entry added.
  std::vector<DirEntry> entries = replaced_listings_.reuse(
      size + 1, [&](const protocol::TreeId& id) { return caches_->trees->take(id); });
  if (entries.capacity() < size + 1) entries.reserve(size + size / 8 + 1);
  entries.assign(listing->begin(), listing->end());
  claimed.push_back({tree, listing->entries().capacity()});
  return entries;
}

void KivoData::listings_replaced(std::span<const ReplacedListings::Replaced> claimed,
                                 std::span<const protocol::TreeId> made) {
  for (const ReplacedListings::Replaced& r : claimed) {
    if (std::find(made.begin(), made.end(), r.tree) == made.end()) replaced_listings_.add(r);
  }
}

SharedListing KivoData::remember_listing(const protocol::TreeId& tree,
                                         std::vector<DirEntry> entries) {
  replaced_listings_.erase(tree);
  return caches_->trees->insert(tree, TreeListing(std::move(entries)));
}

}  // namespace kivo::data
