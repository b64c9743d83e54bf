// KivoData: tree and blob reads through the "trees" and "blobs" caches.
//
// Keys are object ids, so entries are never invalidated and a hit needs no repository state. A
// miss fetches the whole object with no lock held and stores it; a failure stores nothing.
// Concurrent misses of one id in one repository join one fetch (data/fetch_join.h).
//
// The caches report their own disk-tier failures as misses (hybrid_cache.h), so a failing disk
// read reaches these operations as an ordinary miss.

#include <algorithm>

#include "client/vcs_client.h"
#include "data/kivo_data.h"
#include "data/kivo_data_internal.h"
#include "data/object_ids.h"
#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;
using kivo_data_detail::in_repo;
using kivo_data_detail::kTarget;
using kivo_data_detail::sdk_error;
using support::err;
using support::Result;

namespace {

// The well-known id of the empty tree, 4b825dc642cb6eb9a060e54bf8d69288fbee4904.
constexpr protocol::ObjectIdBytes kEmptyTree = {0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e,
                                                0xb9, 0xa0, 0x60, 0xe5, 0x4b, 0xf8, 0xd6,
                                                0x92, 0x88, 0xfb, 0xee, 0x49, 0x04};

// The largest blob a cache hit copies while the cache's shared hold is kept.
constexpr std::size_t kCopyUnderHold = 64 * 1024;

// Where [offset, offset + length) of a blob of `size` bytes starts and ends; length 0 means to
// the end, an end past the blob (or past 2^64) is the blob's end.
std::pair<std::size_t, std::size_t> clip_range(std::size_t size, std::uint64_t offset,
                                               std::uint64_t length) {
  if (offset >= size) return {size, size};
  std::uint64_t end = size;
  if (length != 0 && length <= size - offset) end = offset + length;
  return {static_cast<std::size_t>(offset), static_cast<std::size_t>(end)};
}

// How far past its tree entry's size a blob stream is read: one item of the largest message the
// channel accepts. A stream that ends within it is judged as any other (its hash, then its size),
// so a reply a little longer than the entry is reported as the content it is; one that goes on
// is cut short there instead of filling memory.
constexpr std::uint64_t kStreamPastEntry = client::kLargestReplyBytes;

// The most bytes the stream of a blob whose tree entry gives `entry_size` may carry.
std::optional<std::uint64_t> stream_bound(std::optional<std::uint64_t> entry_size) {
  if (!entry_size) return std::nullopt;
  return *entry_size > UINT64_MAX - kStreamPastEntry ? UINT64_MAX : *entry_size + kStreamPastEntry;
}

// A blob (whose content matched its id) of another size than the tree entry it was read for: the
// entry is wrong, and what it describes cannot be served.
Result<void, DataError> check_entry_size(const protocol::ObjectIdBytes& blob, std::uint64_t size,
                                         std::optional<std::uint64_t> entry_size) {
  if (!entry_size || *entry_size == size) return {};
  return err(DataError(DataError::BlobMismatch{blob, size, entry_size}));
}

}  // namespace

Result<SharedListing, DataError> KivoData::list_tree_shared(std::string_view org,
                                                            std::string_view repo,
                                                            const protocol::TreeId& tree) {
  if (tree.bytes() == kEmptyTree) {
    static const SharedListing empty = std::make_shared<const TreeListing>();
    return empty;
  }
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::list_tree",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("oid_hex", protocol::fmt_oid_hex(tree.bytes())));
  trace::EnterGuard entered = span.enter();

  if (cache::TreeCache::Value cached = caches_->trees->get(tree)) {
    counters_.tree_cache_hits.fetch_add(1, std::memory_order_relaxed);
    KIVO_DEBUG(kTarget, "tree cache hit", trace::field("cache", "tree"), trace::field("hit", true));
    return cached;
  }
  counters_.tree_cache_misses.fetch_add(1, std::memory_order_relaxed);
  KIVO_DEBUG(kTarget, "tree cache miss, fetching from VCS", trace::field("cache", "tree"),
             trace::field("hit", false));

  auto outcome = tree_flights_.run(
      tree.bytes(), org, repo, [&] { return caches_->trees->get(tree); },
      [&]() -> Result<cache::TreeCache::Value, DataError> {
        RepoState state = KIVO_TRY(repo_state(org, repo));
        client::PageStream<protocol::TreeEntry> stream =
            state.client->list_tree(tree, std::nullopt);
        std::vector<DirEntry> entries;
        while (auto item = stream.next()) {
          if (!item->ok()) {
            return err(sdk_error("list_tree",
                                 in_repo(protocol::fmt_oid_hex(tree.bytes()), org, repo),
                                 std::move(*item).error()));
          }
          entries.push_back(tree_entry_from_proto(std::move(*item).value()));
        }
        // Ids are content hashes: a listing that does not hash to the id asked for is not that
        // tree, and is not kept (the cache, its disk tier included, is keyed by that id).
        if (tree_object_id(entries) != tree) return err(DataError(DataError::TreeMismatch{tree}));
        return caches_->trees->insert(tree, TreeListing(std::move(entries)));
      },
      [&] { counters_.tree_fetches_joined.fetch_add(1, std::memory_order_relaxed); });
  return std::move(outcome.result);
}

Result<std::vector<DirEntry>, DataError> KivoData::list_tree(std::string_view org,
                                                             std::string_view repo,
                                                             const protocol::TreeId& tree) {
  SharedListing listing = KIVO_TRY(list_tree_shared(org, repo, tree));
  return listing->entries();
}

Result<cache::BlobCache::Value, DataError> KivoData::load_missed_blob(
    std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
    std::optional<std::uint64_t> entry_size, std::optional<std::uint64_t>& fetched) {
  auto outcome = blob_flights_.run(
      blob, org, repo, [&] { return caches_->blobs->get(blob); },
      [&]() -> Result<cache::BlobCache::Value, DataError> {
        RepoState state = KIVO_TRY(repo_state(org, repo));
        // The received bytes are copied once, into the buffer the cache keeps.
        cache::BlobBytes bytes;
        auto got = state.client->get_blob_into(
            blob, 0, 0,
            [&bytes](std::size_t size) {
              bytes.resize(size);
              return bytes.data();
            },
            stream_bound(entry_size), entry_size);
        if (!got.ok()) {
          return err(sdk_error("get_blob", in_repo(protocol::fmt_oid_hex(blob), org, repo),
                               std::move(got).error()));
        }
        // Ids are content hashes: bytes that do not hash to the id asked for are not that blob,
        // and nothing of them is kept.
        if (blob_object_id(bytes) != blob) {
          return err(DataError(DataError::BlobMismatch{blob, bytes.size(), std::nullopt}));
        }
        fetched = bytes.size();
        return caches_->blobs->insert(blob, std::move(bytes));
      },
      [&] { counters_.blob_fetches_joined.fetch_add(1, std::memory_order_relaxed); });
  return std::move(outcome.result);
}

Result<std::vector<std::uint8_t>, DataError> KivoData::read_blob(
    std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
    std::uint64_t offset, std::uint64_t length, std::optional<std::uint64_t> entry_size) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::read_blob",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("offset", offset), trace::field("length", length),
                               trace::field("oid_hex", protocol::fmt_oid_hex(blob)));
  trace::EnterGuard entered = span.enter();

  // A small blob is copied out under the cache's shared hold, so threads reading one hot blob
  // share no reference count; a large one is held and copied after, for the hold keeps writers of
  // its part of the cache waiting.
  struct Hit {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
    cache::BlobCache::Value held;
  };
  std::optional<Hit> hit = caches_->blobs->with_value(blob, [&](const cache::BlobCache::Value& v) {
    Hit h{v->size(), {}, nullptr};
    if (v->size() <= kCopyUnderHold) {
      const auto [begin, end] = clip_range(v->size(), offset, length);
      h.bytes.assign(v->begin() + begin, v->begin() + end);
    } else {
      h.held = v;
    }
    return h;
  });
  if (hit) {
    counters_.blob_cache_hits.fetch_add(1, std::memory_order_relaxed);
    counters_.blob_bytes_from_cache.fetch_add(hit->size, std::memory_order_relaxed);
    KIVO_DEBUG(kTarget, "blob cache hit", trace::field("cache", "blob"), trace::field("hit", true),
               trace::field("blob_len", hit->size));
    KIVO_TRY(check_entry_size(blob, hit->size, entry_size));
    if (!hit->held) return std::move(hit->bytes);
    const auto [begin, end] = clip_range(hit->held->size(), offset, length);
    return std::vector<std::uint8_t>(hit->held->begin() + begin, hit->held->begin() + end);
  }
  counters_.blob_cache_misses.fetch_add(1, std::memory_order_relaxed);
  KIVO_DEBUG(kTarget, "blob cache miss, fetching from VCS", trace::field("cache", "blob"),
             trace::field("hit", false));

  cache::BlobCache::Value whole = KIVO_TRY(load_for_reader(org, repo, blob, entry_size));
  KIVO_TRY(check_entry_size(blob, whole->size(), entry_size));
  const auto [begin, end] = clip_range(whole->size(), offset, length);
  return std::vector<std::uint8_t>(whole->begin() + begin, whole->begin() + end);
}

Result<cache::BlobCache::Value, DataError> KivoData::load_for_reader(
    std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
    std::optional<std::uint64_t> entry_size) {
  std::optional<std::uint64_t> fetched;
  auto loaded = [&] {
    const ReaderFirst::Reader waiting(reader_first_);
    return load_missed_blob(org, repo, blob, entry_size, fetched);
  }();
  if (fetched) counters_.blob_bytes_fetched.fetch_add(*fetched, std::memory_order_relaxed);
  return loaded;
}

SharedBytes SharedBytes::own(std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const std::span<const std::uint8_t> view(*owned);
  return SharedBytes{std::move(owned), view};
}

SharedBytes SharedBytes::prefix(std::uint64_t length) const {
  if (length >= bytes.size()) return *this;
  return SharedBytes{owner, bytes.first(static_cast<std::size_t>(length))};
}

Result<SharedBytes, DataError> KivoData::read_blob_shared(std::string_view org,
                                                          std::string_view repo,
                                                          const protocol::ObjectIdBytes& blob,
                                                          std::optional<std::uint64_t> entry_size) {
  {
    trace::Span span =
        KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::read_blob", trace::field("org", org),
                  trace::field("repo", repo), trace::field("offset", std::uint64_t{0}),
                  trace::field("length", std::uint64_t{0}),
                  trace::field("oid_hex", protocol::fmt_oid_hex(blob)));
    trace::EnterGuard entered = span.enter();
    if (cache::BlobCache::Value cached = caches_->blobs->get(blob)) {
      counters_.blob_cache_hits.fetch_add(1, std::memory_order_relaxed);
      counters_.blob_bytes_from_cache.fetch_add(cached->size(), std::memory_order_relaxed);
      KIVO_DEBUG(kTarget, "blob cache hit", trace::field("cache", "blob"),
                 trace::field("hit", true), trace::field("blob_len", cached->size()));
      KIVO_TRY(check_entry_size(blob, cached->size(), entry_size));
      const std::span<const std::uint8_t> view(cached->data(), cached->size());
      return SharedBytes{std::move(cached), view};
    }
  }
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::read_blob", trace::field("org", org),
                trace::field("repo", repo), trace::field("offset", std::uint64_t{0}),
                trace::field("length", std::uint64_t{0}),
                trace::field("oid_hex", protocol::fmt_oid_hex(blob)));
  trace::EnterGuard entered = span.enter();
  counters_.blob_cache_misses.fetch_add(1, std::memory_order_relaxed);
  KIVO_DEBUG(kTarget, "blob cache miss, fetching from VCS", trace::field("cache", "blob"),
             trace::field("hit", false));
  // The cached buffer itself is handed out: the received bytes were copied once, into it.
  cache::BlobCache::Value whole = KIVO_TRY(load_for_reader(org, repo, blob, entry_size));
  KIVO_TRY(check_entry_size(blob, whole->size(), entry_size));
  const std::span<const std::uint8_t> view(whole->data(), whole->size());
  return SharedBytes{std::move(whole), view};
}

Result<std::optional<std::uint64_t>, DataError> KivoData::prefetch_blob(
    std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
    std::optional<std::uint64_t> entry_size) {
  trace::Span span =
      KIVO_SPAN(trace::Level::Trace, kTarget, "KivoData::prefetch_blob", trace::field("org", org),
                trace::field("repo", repo), trace::field("oid_hex", protocol::fmt_oid_hex(blob)));
  trace::EnterGuard entered = span.enter();

  if (caches_->blobs->get(blob)) return std::optional<std::uint64_t>();

  // A fetch of it in flight is joined at once; only a fetch of this walk's own waits for readers.
  const auto on_join = [&] {
    counters_.blob_fetches_joined.fetch_add(1, std::memory_order_relaxed);
  };
  if (auto joined = blob_flights_.join(blob, org, repo, on_join)) {
    KIVO_TRY(std::move(joined->result));
    return std::optional<std::uint64_t>();
  }
  std::optional<std::uint64_t> fetched;
  {
    const ReaderFirst::Prefetch slot(reader_first_);
    KIVO_TRY(load_missed_blob(org, repo, blob, entry_size, fetched));
  }
  // Joined (a reader fetched it) or found once the flight was registered: nothing of this walk's.
  return fetched;
}

}  // namespace kivo::data
