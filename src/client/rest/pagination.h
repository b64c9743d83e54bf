#pragma once
// Cursor paging: a stream of items over a page-fetching operation that follows an opaque cursor
// from page to page. Pages are fetched strictly one after another, each only once the previous
// page's items have been handed out; a page with `has_more` false, or without a next cursor,
// ends the stream, and a failed fetch ends it after one error item. A cursor already followed in
// this listing, or a listing past its limits, ends it with an error item instead of the next
// fetch; a last page that takes the listing past its item bound ends it with an error item too.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/listing_guard.h"
#include "support/result.h"
#include "support/trace.h"

namespace kivo::client::pagination {

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
};

template <class T, class E>
class Stream {
 public:
  // Fetches the page at `cursor` (none: the first page); may block.
  using Fetch = std::function<support::Result<Page<T>, E>(std::optional<std::string> cursor)>;

  // The error that ends a listing the service would not end.
  using Refuse = std::function<E(std::string message)>;

  Stream(Fetch fetch, Refuse refuse, ListingLimits limits)
      : fetch_(std::move(fetch)), refuse_(std::move(refuse)), guard_(limits, "cursor") {}

  // The next item, the error item, or nothing once the stream has ended. Does nothing before it
  // is first called; driven by one task at a time.
  std::optional<support::Result<T, E>> next() {
    while (!finished_) {
      if (index_ < items_.size()) return support::Result<T, E>(std::move(items_[index_++]));
      if (started_) {
        if (!has_more_ || !next_cursor_) {
          if (std::optional<std::string> why = guard_.refuse_to_end()) {
            finished_ = true;
            return support::Result<T, E>(support::err(refuse_(std::move(*why))));
          }
          break;
        }
        if (std::optional<std::string> why = guard_.refuse_to_follow(*next_cursor_)) {
          finished_ = true;
          return support::Result<T, E>(support::err(refuse_(std::move(*why))));
        }
        cursor_ = std::move(next_cursor_);
      }
      started_ = true;
      fetch_page();
      if (failure_) {
        finished_ = true;
        return support::Result<T, E>(support::err(std::move(*failure_)));
      }
    }
    finished_ = true;
    items_.clear();
    return std::nullopt;
  }

 private:
  void fetch_page() {
    using namespace support::trace;
    constexpr std::string_view kTarget = "kivo_dev::client::pagination";
    if (cursor_) {
      KIVO_TRACE(kTarget, "fetching page", field("cursor", *cursor_));
    } else {
      KIVO_TRACE(kTarget, "fetching page");
    }
    auto page = fetch_(cursor_);
    if (!page.ok()) {
      failure_ = std::move(page).error();
      return;
    }
    if (page->next_cursor) {
      KIVO_TRACE(kTarget, "page received", field("has_more", page->has_more),
                 field("next_cursor", *page->next_cursor));
    } else {
      KIVO_TRACE(kTarget, "page received", field("has_more", page->has_more));
    }
    guard_.received(page->items.size());
    items_ = std::move(page->items);
    index_ = 0;
    has_more_ = page->has_more;
    next_cursor_ = std::move(page->next_cursor);
  }

  Fetch fetch_;
  Refuse refuse_;
  ListingGuard guard_;
  std::optional<std::string> cursor_;
  std::vector<T> items_;
  std::size_t index_ = 0;
  bool has_more_ = false;
  std::optional<std::string> next_cursor_;
  std::optional<E> failure_;
  bool started_ = false;
  bool finished_ = false;
};

// The stream of items of the pages that `fetch` returns, starting from no cursor; `refuse` makes
// the error of a listing the service would not end (by default E from the message).
template <class T, class E>
Stream<T, E> paginate(
    typename Stream<T, E>::Fetch fetch,
    typename Stream<T, E>::Refuse refuse =
        [](std::string message) { return E(std::move(message)); },
    ListingLimits limits = {}) {
  return Stream<T, E>(std::move(fetch), std::move(refuse), limits);
}

}  // namespace kivo::client::pagination
