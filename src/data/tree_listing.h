#pragma once
// One tree's entries, as the "trees" cache holds and shares them: in the order the service sent
// them, immutable once made. A name is found by a scan in a short listing and through an index in
// a long one, built the first time a name is looked up there, so that a lookup in a directory of
// 50,000 entries costs what it costs in one of ten.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "data/types.h"

namespace kivo::data {

class TreeListing {
 public:
  // Listings up to this many entries are scanned: cheaper than hashing the name.
  static constexpr std::size_t kIndexFrom = 32;

  TreeListing() = default;
  // A listing is its entries: made from them wherever a vector of entries is at hand.
  TreeListing(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}  // NOLINT
  TreeListing(std::initializer_list<DirEntry> entries) : entries_(entries) {}
  // Copies and moves take the entries only; the copy builds its own index when asked.
  TreeListing(const TreeListing& other) : entries_(other.entries_) {}
  TreeListing(TreeListing&& other) noexcept : entries_(std::move(other.entries_)) {}
  TreeListing& operator=(const TreeListing&) = delete;
  TreeListing& operator=(TreeListing&&) = delete;

  const std::vector<DirEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<DirEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<DirEntry>::const_iterator end() const { return entries_.end(); }
  const DirEntry& operator[](std::size_t i) const { return entries_[i]; }

  // The first entry named exactly `name`, byte for byte; null when there is none.
  const DirEntry* find(std::string_view name) const;

  bool operator==(const TreeListing& other) const { return entries_ == other.entries_; }

  // The entries, moved out of a listing that its sole owner is about to drop.
  std::vector<DirEntry> release_entries() && {
    slots_.clear();
    return std::move(entries_);
  }

 private:
  void build_index() const;

  std::vector<DirEntry> entries_;
  // Open addressing: a slot holds an entry's position + 1 (0 when free) and bits of its name's
  // hash, so a probe reads an entry only when they match; a power of two in size, at least twice
  // the entries. Written once, under index_once_, and only read afterwards.
  mutable std::once_flag index_once_;
  mutable std::vector<std::uint64_t> slots_;
};

// A tree's listing as the "trees" cache shares it.
using SharedListing = std::shared_ptr<const TreeListing>;

}  // namespace kivo::data
