#pragma once
// Cursor paging: a stream of items over a page-fetching operation that follows an opaque cursor
// from page to page. Pages are fetched strictly one after another, each only once the previous
// page's items have been handed out; a page with `has_more` false, or without a next cursor,
// ends the stream, and a failed fetch ends it after one error item. No page limit, no check for
// a repeating cursor.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  explicit Stream(Fetch fetch) : fetch_(std::move(fetch)) {}

  // The next item, the error item, or nothing once the stream has ended. Does nothing before it
  // is first called; driven by one task at a time.
  std::optional<support::Result<T, E>> next() {
    while (!finished_) {
      if (index_ < items_.size()) return support::Result<T, E>(std::move(items_[index_++]));
      if (started_) {
        if (!has_more_ || !next_cursor_) break;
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
    items_ = std::move(page->items);
    index_ = 0;
    has_more_ = page->has_more;
    next_cursor_ = std::move(page->next_cursor);
  }

  Fetch fetch_;
  std::optional<std::string> cursor_;
  std::vector<T> items_;
  std::size_t index_ = 0;
  bool has_more_ = false;
  std::optional<std::string> next_cursor_;
  std::optional<E> failure_;
  bool started_ = false;
  bool finished_ = false;
};

// The stream of items of the pages that `fetch` returns, starting from no cursor.
template <class T, class E>
Stream<T, E> paginate(typename Stream<T, E>::Fetch fetch) {
  return Stream<T, E>(std::move(fetch));
}

}  // namespace kivo::client::pagination
