#pragma once
// Prefetcher: walks a directory's tree ahead of use, so that later listings and reads are cache
// hits. A walk lists subtrees through KivoData::list_tree (filling "trees") and loads the blobs of
// files, links and both sides of conflicts through KivoData::prefetch_blob (filling "blobs").
//
// Walks run in the background on the prefetcher's own bounded executor (as many workers as the
// configured concurrency, a queue in front), so a large walk never parks threads of the method
// runtime. Nothing waits for a walk or cancels it; its failures are DEBUG events. A walk stops at
// its byte budget (`capacity` bytes loaded), at `max_depth` below the scheduled tree, at
// subdirectories once the "blobs" memory tier has filled to `fill_ratio` (when it was below that
// at scheduling), and at ids any walk of the instance admitted before: the two seen sets only
// grow. Blob loads of all walks together hold one of `concurrency` permits each.
//
// Shared by counted reference between the inode layer and every task of every walk: a walk runs to
// its end even when the inode layer lets go. The tasks hold no lock of the data layer, so nothing
// that holds one may wait for a walk.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "data/config.h"
#include "data/kivo_data.h"
#include "data/types.h"
#include "protocol/ids.h"
#include "support/mutex.h"
#include "support/runtime.h"
#include "support/sharded_map.h"

namespace kivo::data {

// Hashes an object id with a key chosen at random when the hasher is made.
class KeyedIdHash {
 public:
  KeyedIdHash();
  std::size_t operator()(const protocol::ObjectIdBytes& id) const;

 private:
  std::uint64_t key_;
};

class Prefetcher {
  struct Passkey {};

 public:
  // `capacity` is the byte budget of one walk. `config.concurrency` is used as given (the
  // configuration supplies 8); `enabled` is the caller's concern.
  static std::shared_ptr<Prefetcher> create(std::shared_ptr<KivoData> data,
                                            const PrefetchConfig& config, std::uint64_t capacity);

  Prefetcher(Passkey, std::shared_ptr<KivoData> data, const PrefetchConfig& config,
             std::uint64_t capacity);
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts a walk of `tree` unless a walk of this instance admitted it before (then TRACE "tree
  // OID already seen, skipping prefetch"). Never blocks on the walk and never fails. The names are
  // copied only when a walk starts: a tree seen before costs one shared look at the seen set, so
  // every lookup through a directory may ask.
  static void schedule_tree(const std::shared_ptr<Prefetcher>& self, std::string_view org,
                            std::string_view repo, const protocol::TreeId& tree);
  // Whether a walk of this instance admitted `tree` (once true, always true), with the TRACE event
  // schedule_tree emits for it then: a caller that would have to find the names first asks this.
  bool already_seen(const protocol::TreeId& tree) const;

  // A mutation made `derived` from `replaced` (derived from its cached listing, not listed). When a
  // walk admitted `replaced`, `derived` counts as seen too, so the next lookup through it does not
  // walk the whole directory again; only `added`, the entries the mutation put there, are
  // admitted, as a walk of `derived` would admit them (in a walk of their own, in the
  // background). Entries the earlier walk skipped (budget, fill, depth) stay unloaded until read.
  // Nothing happens when `replaced` was not admitted: a lookup walks `derived` as any new tree.
  static void adopt_derived(const std::shared_ptr<Prefetcher>& self, std::string_view org,
                            std::string_view repo, const protocol::TreeId& replaced,
                            const protocol::TreeId& derived, std::span<const DirEntry> added);

  // Blocks until no walk is running. For tests and orderly teardown; never call it from a walk.
  // The task that ended the last walk may still hold its reference to the prefetcher for a moment
  // after this returns, so the last reference (and with it the data layer) may go on a worker.
  void wait_idle();

  // The "blobs" memory tier's usage over its capacity; 1.0 when the capacity is 0.
  double blob_fill() const;

  std::uint64_t capacity() const { return capacity_; }
  double fill_ratio() const { return fill_ratio_; }
  const std::optional<std::uint64_t>& max_depth() const { return max_depth_; }

 private:
  // One walk's budget, shared by its tasks.
  struct PrefetchBudget {
    explicit PrefetchBudget(double baseline) : baseline_fill(baseline) {}
    const double baseline_fill;
    std::atomic<std::uint64_t> fetched_bytes{0};
  };
  // Counts a walk from its start until its first tree task is done or dropped unrun.
  class WalkToken;

  static void tree_task(const std::shared_ptr<Prefetcher>& self,
                        const std::shared_ptr<PrefetchBudget>& budget, const std::string& org,
                        const std::string& repo, const protocol::TreeId& tree, std::uint64_t depth);
  // Admits `entries` of a tree at `depth` (subtrees walked, blobs loaded) and waits for the tasks
  // it started, but for subtrees at every kInlineLevels-th depth (prefetch.cc): those go on as
  // walks of their own, so that no thread's stack holds more than that many levels.
  static void walk_entries(const std::shared_ptr<Prefetcher>& self,
                           const std::shared_ptr<PrefetchBudget>& budget, const std::string& org,
                           const std::string& repo, std::span<const DirEntry> entries,
                           std::uint64_t depth);
  // One blob load under a permit; `conflict_side` only changes the texts of its events.
  // `size`: the blob's size by its tree entry, when known.
  void blob_task(PrefetchBudget& budget, const std::string& org, const std::string& repo,
                 const std::string& name, const protocol::ObjectIdBytes& blob,
                 std::optional<std::uint64_t> size, bool conflict_side);

  bool over_budget(const PrefetchBudget& budget) const {
    return budget.fetched_bytes.load(std::memory_order_relaxed) >= capacity_;
  }
  // Inserts into a seen set; true when the id was not there.
  static bool admit(support::ShardedMap<protocol::ObjectIdBytes, std::monostate, KeyedIdHash>& set,
                    const protocol::ObjectIdBytes& id);

  const std::optional<std::uint64_t> max_depth_;
  const std::shared_ptr<KivoData> data_;
  const std::uint64_t capacity_;
  const double fill_ratio_;
  support::ShardedMap<protocol::ObjectIdBytes, std::monostate, KeyedIdHash> seen_trees_;
  support::ShardedMap<protocol::ObjectIdBytes, std::monostate, KeyedIdHash> seen_blobs_;
  std::counting_semaphore<> permits_;

  support::Mutex walks_mu_;
  support::CondVar walks_cv_;
  std::size_t walks_ GUARDED_BY(walks_mu_) = 0;

  // Declared last, so that it goes first: no task is left to use the members above. The last
  // reference may be dropped by a task of this executor; the runtime then does not wait for the
  // worker it runs on.
  std::unique_ptr<support::Runtime> executor_;
};

}  // namespace kivo::data
