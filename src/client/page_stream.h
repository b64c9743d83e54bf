#pragma once
// A stream of items fetched a page at a time. Every page is one retried call with a fresh retry
// budget; an empty next_page_token ends the stream, a failed page ends it after one error item. A
// page token already followed in this listing, or a listing past its limits, ends it with an
// Internal error item instead of the next page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/errors.h"
#include "client/listing_guard.h"
#include "client/retry.h"
#include "protocol/messages.h"
#include "support/result.h"

namespace kivo::client {

template <class T>
struct Page {
  std::vector<T> items;
  protocol::Bytes next_page_token;
};

template <class T>
class PageStream {
 public:
  // One attempt at one page: builds its request from copies and sends it.
  using FetchPage = std::function<support::Result<Page<T>, Status>(const protocol::PageRequest&)>;

  // `wait_to_retry(status, delay)` waits before each retried attempt (see retry_grpc_on); without
  // it the delay is slept.
  using WaitToRetry = std::function<void(const Status&, Nanos)>;

  // `progress`, the client's account of the service's progress (StubClient::progress), if any.
  PageStream(FetchPage fetch, std::optional<std::uint32_t> page_size, RetryConfig retry,
             WaitToRetry wait_to_retry = {}, ListingLimits limits = {},
             std::shared_ptr<ServiceProgress> progress = nullptr)
      : fetch_(std::move(fetch)),
        page_size_(page_size),
        retry_(retry),
        wait_to_retry_(std::move(wait_to_retry)),
        guard_(limits, "page token"),
        progress_(std::move(progress)) {}

  // The next item, an error item, or nothing once the stream has ended. Polled by one task at a
  // time; may block on the service.
  std::optional<support::Result<T, VcsError>> next() {
    while (!finished_) {
      if (index_ < items_.size()) return std::move(items_[index_++]);
      if (started_ && next_token_.empty()) {
        if (std::optional<std::string> why = guard_.refuse_to_end()) {
          finished_ = true;
          return support::Result<T, VcsError>(
              support::err(VcsError(Status::make(StatusCode::Internal, std::move(*why)))));
        }
        break;
      }
      if (!started_) {
        page_ = protocol::PageRequest{page_size_.value_or(0), {}};
        started_ = true;
      } else {
        const std::string_view token(reinterpret_cast<const char*>(next_token_.data()),
                                     next_token_.size());
        if (std::optional<std::string> why = guard_.refuse_to_follow(token)) {
          finished_ = true;
          return support::Result<T, VcsError>(
              support::err(VcsError(Status::make(StatusCode::Internal, std::move(*why)))));
        }
        page_.page_token = std::move(next_token_);
      }
      auto reply = retry_grpc_on(
          retry_, [&] { return fetch_(page_); },
          [&](const Status& failed, Nanos delay) {
            if (wait_to_retry_) {
              wait_to_retry_(failed, delay);
            } else {
              RetryEnv::system().sleep(delay);
            }
          },
          progress_.get());
      if (!reply.ok()) {
        finished_ = true;
        return support::Result<T, VcsError>(support::err(VcsError(std::move(reply).error())));
      }
      guard_.received(reply->items.size());
      items_ = std::move(reply->items);
      index_ = 0;
      next_token_ = std::move(reply->next_page_token);
    }
    finished_ = true;
    return std::nullopt;
  }

 private:
  FetchPage fetch_;
  std::optional<std::uint32_t> page_size_;
  RetryConfig retry_;
  WaitToRetry wait_to_retry_;
  ListingGuard guard_;
  std::shared_ptr<ServiceProgress> progress_;
  protocol::PageRequest page_;
  std::vector<T> items_;
  std::size_t index_ = 0;
  protocol::Bytes next_token_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace kivo::client
