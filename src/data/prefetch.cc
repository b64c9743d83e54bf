/*
 * Warms caches in the background by walking repository trees and loading their blobs ahead of use.
 * schedule_tree and adopt_derived start walks on the prefetcher's own runtime. tree_task lists a
 * tree, and walk_entries spawns a task for each newly admitted subtree and blob, then waits for
 * them. Two sharded sets shared by all walks admit each tree and blob id only once, so concurrent
 * walks do not repeat work. Each walk carries a PrefetchBudget that over_budget consults; blob
 * loads run under a counting semaphore, and a WalkToken held by each detached task lets wait_idle
 * block until every walk has ended.
 */
#include "data/prefetch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;

namespace {

// Trace target under which the messages of these walks are logged.
constexpr std::string_view kPrefetchTarget = "kivo_core::prefetch";

// The levels of a walk one thread may go down by running its children while it waits for them;
// each holds a few frames of that thread's stack.
constexpr std::uint64_t kInlineLevels = 64;

double clamp_ratio(double ratio) {
  // Other values are brought into 0..1; a NaN is kept as it is, and the comparisons made with it
  // later all read false.
  if (std::isnan(ratio)) return ratio;
  return std::clamp(ratio, 0.0, 1.0);
}

// Capped at the semaphore's maximum count, which the semaphore's constructor requires it not to
// exceed.
std::ptrdiff_t permit_count(std::uint64_t concurrency) {
  return static_cast<std::ptrdiff_t>(
      std::min<std::uint64_t>(concurrency, std::counting_semaphore<>::max()));
}

// Example: a concurrency of 0 gives one worker, and 5000 gives 1024.
std::size_t worker_count(std::uint64_t concurrency) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(concurrency, 1, 1024));
}

}  // namespace

KeyedIdHash::KeyedIdHash() : key_(random_hash_key()) {}

// Mixes the first eight and the last eight of the id's 20 bytes with the per-hasher key through
// two multiplies; the final shift brings high bits down into the low ones.
std::size_t KeyedIdHash::operator()(const protocol::ObjectIdBytes& id) const {
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 12, 8);
  std::uint64_t h = (a ^ key_) * 0x9E3779B97F4A7C15ULL;
  h ^= (b + (key_ >> 7)) * 0xC2B2AE3D27D4EB4FULL;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

// Counts one running walk from construction to destruction; a moved-from token holds no owner, so
// the count is not lowered twice.
class Prefetcher::WalkToken {
 public:
  explicit WalkToken(std::shared_ptr<Prefetcher> owner) : owner_(std::move(owner)) {
    support::MutexLock lock(owner_->walks_mu_);
    ++owner_->walks_;
  }
  WalkToken(WalkToken&& other) noexcept = default;
  WalkToken& operator=(WalkToken&&) = delete;
  ~WalkToken() {
    if (!owner_) return;
    {
      support::MutexLock lock(owner_->walks_mu_);
      --owner_->walks_;
    }
    // Notified after the lock is released, waking wait_idle to recheck the count.
    owner_->walks_cv_.notify_all();
  }

 private:
  std::shared_ptr<Prefetcher> owner_;
};

std::shared_ptr<Prefetcher> Prefetcher::create(std::shared_ptr<KivoData> data,
                                               const PrefetchConfig& config,
                                               std::uint64_t capacity) {
  // The passkey confines construction to this function, so every Prefetcher is owned by a
  // shared_ptr, which the tasks copy to keep it alive.
  return std::make_shared<Prefetcher>(Passkey{}, std::move(data), config, capacity);
}

Prefetcher::Prefetcher(Passkey, std::shared_ptr<KivoData> data, const PrefetchConfig& config,
                       std::uint64_t capacity)
    : max_depth_(config.max_depth),
      data_(std::move(data)),
      capacity_(capacity),
      fill_ratio_(clamp_ratio(config.fill_ratio)),
      permits_(permit_count(config.concurrency)),
      executor_(std::make_unique<support::Runtime>(
          support::RuntimeOptions{worker_count(config.concurrency),
                                  worker_count(config.concurrency), std::chrono::seconds(10)})) {}

Prefetcher::~Prefetcher() = default;

// The fraction of the blob cache's memory tier in use, for example 0.5 when half the capacity is
// taken; a capacity of zero reads as full.
double Prefetcher::blob_fill() const {
  const cache::BlobCache& blobs = *data_->caches().blobs;
  const std::uint64_t capacity = blobs.memory_capacity();
  if (capacity == 0) return 1.0;
  return static_cast<double>(blobs.memory_usage()) / static_cast<double>(capacity);
}

bool Prefetcher::admit(
    support::ShardedMap<protocol::ObjectIdBytes, std::monostate, KeyedIdHash>& set,
    const protocol::ObjectIdBytes& id) {
  // True only for the call that inserts the id; a concurrent or later call for the same id gets
  // false, so each tree and blob is taken up by one walk.
  return set.insert_if_absent(id, [] { return std::monostate{}; });
}

bool Prefetcher::already_seen(const protocol::TreeId& tree) const {
  if (!seen_trees_.contains(tree.bytes())) return false;
  KIVO_TRACE(kPrefetchTarget, "tree OID already seen, skipping prefetch");
  return true;
}

void Prefetcher::schedule_tree(const std::shared_ptr<Prefetcher>& self, std::string_view org,
                               std::string_view repo, const protocol::TreeId& tree) {
  // Nearly every call names a tree seen before: a shared look first keeps concurrent lookups off
  // the shard's exclusive lock.
  if (self->already_seen(tree)) return;
  // The shared look can pass for two callers at once; this insert decides which of them starts the
  // walk.
  if (!admit(self->seen_trees_, tree.bytes())) {
    KIVO_TRACE(kPrefetchTarget, "tree OID already seen, skipping prefetch");
    return;
  }
  // The fill at the start of the walk is recorded once and read by every task of the walk.
  auto budget = std::make_shared<PrefetchBudget>(self->blob_fill());
  // Detached: the handle is dropped at once. The token counts the walk until this task is done.
  (void)self->executor_->spawn([self, budget, token = WalkToken(self), org = std::string(org),
                                repo = std::string(repo),
                                tree] { tree_task(self, budget, org, repo, tree, 0); });
}

void Prefetcher::adopt_derived(const std::shared_ptr<Prefetcher>& self, std::string_view org,
                               std::string_view repo, const protocol::TreeId& replaced,
                               const protocol::TreeId& derived, std::span<const DirEntry> added) {
  // A derived tree is followed only when the tree it replaced was already taken up here; other
  // trees are left to schedule_tree.
  if (!self->seen_trees_.contains(replaced.bytes())) return;
  // A tree seen before (another mutation made the same one) had its entries admitted then.
  if (!admit(self->seen_trees_, derived.bytes()) || added.empty()) return;
  auto budget = std::make_shared<PrefetchBudget>(self->blob_fill());
  (void)self->executor_->spawn([self, budget, token = WalkToken(self), org = std::string(org),
                                repo = std::string(repo),
                                entries = std::vector<DirEntry>(added.begin(), added.end())] {
    if (self->over_budget(*budget)) return;
    walk_entries(self, budget, org, repo, entries, 0);
  });
}

void Prefetcher::wait_idle() {
  support::MutexLock lock(walks_mu_);
  // Counts tokens, including those of subtrees split off as walks of their own, so it returns only
  // once those have ended too.
  walks_cv_.wait(lock, [&]() REQUIRES(walks_mu_) { return walks_ == 0; });
}

void Prefetcher::tree_task(const std::shared_ptr<Prefetcher>& self,
                           const std::shared_ptr<PrefetchBudget>& budget, const std::string& org,
                           const std::string& repo, const protocol::TreeId& tree,
                           std::uint64_t depth) {
  if (self->over_budget(*budget)) return;
  // A failed listing ends only this subtree; its siblings and the walk above it go on.
  auto listing = self->data_->list_tree_shared(org, repo, tree);
  if (!listing.ok()) {
    KIVO_DEBUG(kPrefetchTarget, "prefetch: list_tree failed (skipping subtree)",
               trace::field_error("error", listing.error()));
    return;
  }

  walk_entries(self, budget, org, repo, listing.value()->entries(), depth);
}

void Prefetcher::walk_entries(const std::shared_ptr<Prefetcher>& self,
                              const std::shared_ptr<PrefetchBudget>& budget, const std::string& org,
                              const std::string& repo, std::span<const DirEntry> entries,
                              std::uint64_t depth) {
  support::Runtime& executor = *self->executor_;
  support::TaskSet<void> children;
  // A blob's own entry gives its size; a conflict's sides have none.
  auto start_blob = [&](const DirEntry& entry, const protocol::ObjectIdBytes& id,
                        bool conflict_side) {
    const std::optional<std::uint64_t> size =
        conflict_side ? std::nullopt : std::optional<std::uint64_t>(entry.size);
    children.spawn(executor, [self, budget, org, repo, name = entry.name, id, size, conflict_side] {
      self->blob_task(*budget, org, repo, name, id, size, conflict_side);
    });
  };

  for (const DirEntry& entry : entries) {
    if (self->over_budget(*budget)) break;
    if (const auto* sub = std::get_if<EntryObject::Tree>(&entry.object.v)) {
      if (self->max_depth_ && depth >= *self->max_depth_) continue;
      // A subtree is followed when the walk began at or past the fill ratio, or when the cache is
      // still below it; with a ratio of 0.8, a walk begun at 0.5 stops descending once the fill
      // reaches 0.8.
      if (!(budget->baseline_fill >= self->fill_ratio_) &&
          !(self->blob_fill() < self->fill_ratio_)) {
        continue;
      }
      // Admitted before its task is spawned, so another walk that meets the same id skips it.
      if (!admit(self->seen_trees_, sub->id.bytes())) continue;
      auto walk_subtree = [self, budget, org, repo, id = sub->id, depth] {
        tree_task(self, budget, org, repo, id, depth + 1);
      };
      // Example: from depth 62 the subtree at depth 63 becomes a waited-for child; from depth 63
      // the subtree at depth 64 goes off as a separate walk, and likewise at 128, 192 and so on.
      if ((depth + 1) % kInlineLevels != 0) {
        children.spawn(executor, std::move(walk_subtree));
      } else {
        // Not waited for: a thread that waits runs its unstarted children itself, one level of
        // stack per directory, so a chain thousands deep would overflow it. The subtree goes on
        // as a walk of its own, counted until it ends, from a fresh stack.
        (void)executor.spawn([walk = std::move(walk_subtree), token = WalkToken(self)] { walk(); });
      }
    } else if (const auto* blob = std::get_if<EntryObject::Blob>(&entry.object.v)) {
      // Empty blobs are not loaded.
      if (entry.size == 0) continue;
      if (!admit(self->seen_blobs_, blob->id)) continue;
      start_blob(entry, blob->id, false);
    } else {
      const auto& conflict = std::get<EntryObject::Conflicted>(entry.object.v);
      bool stopped = false;
      // Both sides' ids are loaded, each admitted once; going over budget midway ends this
      // conflict and, through stopped, the whole entry loop.
      for (const auto* side : {&conflict.adds, &conflict.removes}) {
        for (const protocol::ObjectIdBytes& id : *side) {
          if (self->over_budget(*budget)) {
            stopped = true;
            break;
          }
          if (admit(self->seen_blobs_, id)) start_blob(entry, id, true);
        }
        if (stopped) break;
      }
      if (stopped) break;
    }
  }

  // Waits for the children in the order they finish, running unstarted ones on this thread.
  while (auto outcome = children.join_next()) {
    // A failed child is only logged; its siblings still run and are waited for.
    if (!outcome->ok()) {
      KIVO_DEBUG(kPrefetchTarget, "prefetch task panicked",
                 trace::field_error("error", outcome->error()));
    }
  }
}

void Prefetcher::blob_task(PrefetchBudget& budget, const std::string& org, const std::string& repo,
                           const std::string& name, const protocol::ObjectIdBytes& blob,
                           std::optional<std::uint64_t> size, bool conflict_side) {
  // Held only for the load; nothing else is waited for while holding it.
  permits_.acquire();
  // Returns the permit on every way out, including the early return after a failed load.
  struct Release {
    std::counting_semaphore<>& permits;
    ~Release() { permits.release(); }
  } release{permits_};

  auto loaded = data_->prefetch_blob(org, repo, blob, size);
  if (!loaded.ok()) {
    KIVO_DEBUG(kPrefetchTarget,
               conflict_side ? "prefetch conflict blob failed (skipping)"
                             : "prefetch blob failed (skipping)",
               trace::field("name", name), trace::field_error("error", loaded.error()));
    return;
  }
  // The count the load reports is added to the walk's total, which over_budget reads; relaxed
  // order is enough because only the sum is read.
  if (*loaded) budget.fetched_bytes.fetch_add(**loaded, std::memory_order_relaxed);
}

}  // namespace kivo::data
