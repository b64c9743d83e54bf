#pragma once
// What ends a listing that the service never ends: a cursor (or page token) it already sent in the
// same listing, or more pages or items than any real organisation or tree has. Shared by the REST
// cursor paging and the gRPC page streams.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kivo::client {

// Far above any real listing; a listing that goes on past either bound is the service's fault.
struct ListingLimits {
  std::uint64_t max_pages = 100'000;
  std::uint64_t max_items = 1'000'000;
};

class ListingGuard {
 public:
  // `cursor_name` names the cursor in the error text ("cursor", "page token").
  ListingGuard(ListingLimits limits, std::string_view cursor_name)
      : limits_(limits), cursor_name_(cursor_name) {}

  // Counts a received page of `items` items.
  void received(std::size_t items) {
    ++pages_;
    items_ += items;
  }

  // Before the page at `cursor` is fetched: why the listing must end instead, if it must.
  std::optional<std::string> refuse_to_follow(std::string_view cursor) {
    if (pages_ >= limits_.max_pages) {
      return stopped(fmt::format("the listing goes on past {} pages", limits_.max_pages));
    }
    if (auto why = refuse_to_end()) return why;
    // Hashes, not the cursors: a hostile service's cursors could be as long as a whole reply.
    // Two different cursors of one listing share a hash with odds of about 1 in 10^9 at the
    // page bound.
    if (!seen_.insert(std::hash<std::string_view>{}(cursor)).second) {
      return stopped(fmt::format("the service sent a {} it had already sent", cursor_name_));
    }
    return std::nullopt;
  }

  // When the service ends the listing: why it fails all the same, if it must. A last page that
  // takes the listing past the item bound fails like a page after it would.
  std::optional<std::string> refuse_to_end() const {
    if (items_ > limits_.max_items) {
      return stopped(fmt::format("the listing goes on past {} items", limits_.max_items));
    }
    return std::nullopt;
  }

 private:
  std::string stopped(std::string why) const {
    return fmt::format("listing stopped after {} pages: {}", pages_, why);
  }

  ListingLimits limits_;
  std::string_view cursor_name_;
  std::uint64_t pages_ = 0;
  std::uint64_t items_ = 0;
  std::unordered_set<std::size_t> seen_;
};

}  // namespace kivo::client
