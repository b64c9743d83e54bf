#include "data/tree_listing.h"

#include <bit>
#include <functional>

namespace kivo::data {

namespace {

std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// A slot: the entry's position + 1 in the low half (0 when free), and the high half of its name's
// hash (the bits the slot's place does not come from) in the high half.
std::uint64_t slot_of(std::size_t hash, std::size_t position) {
  return (std::uint64_t{hash} & 0xFFFFFFFF00000000ULL) | (position + 1);
}
std::uint64_t tag_of(std::uint64_t slot) { return slot >> 32; }
std::size_t position_of(std::uint64_t slot) { return (slot & 0xFFFFFFFFULL) - 1; }

}  // namespace

void TreeListing::build_index() const {
  const std::size_t size = std::bit_ceil(entries_.size() * 2);
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::size_t h = name_hash(entries_[i].name);
    const std::uint64_t fresh = slot_of(h, i);
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = fresh;
        break;
      }
      // A repeated name keeps its first entry, as a scan in listing order would find it.
      if (tag_of(slot) == tag_of(fresh) && entries_[position_of(slot)].name == entries_[i].name) {
        break;
      }
    }
  }
}

const DirEntry* TreeListing::find(std::string_view name) const {
  if (entries_.size() < kIndexFrom) {
    for (const DirEntry& e : entries_) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  std::call_once(index_once_, [this] { build_index(); });
  const std::size_t h = name_hash(name);
  const std::uint64_t tag = tag_of(slot_of(h, 0));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return nullptr;
    // Only an entry whose hash bits match is read: most probes stay in the slot array.
    if (tag_of(slot) == tag) {
      const DirEntry& e = entries_[position_of(slot)];
      if (e.name == name) return &e;
    }
  }
}

}  // namespace kivo::data
