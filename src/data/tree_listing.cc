#include "data/tree_listing.h"

#include <bit>
#include <functional>

namespace kivo::data {

namespace {

std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

void TreeListing::build_index() const {
  const std::size_t size = std::bit_ceil(entries_.size() * 2);
  slots_.assign(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t at = name_hash(entries_[i].name) & mask;
    for (;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      // A repeated name keeps its first entry, as a scan in listing order would find it.
      if (entries_[slot - 1].name == entries_[i].name) break;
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
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = name_hash(name) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return nullptr;
    if (entries_[slot - 1].name == name) return &entries_[slot - 1];
  }
}

}  // namespace kivo::data
