#pragma once
// KivoData: the repository data layer of one file-system instance.
//
// It knows the configured organisations and their clients, keeps the state of every opened
// repository (its client and its WriteState lock), reads trees and blobs through the "trees" and
// "blobs" caches, remembers each organisation's repository list for 300 seconds, holds the ignore
// rules and the conflict tables, and counts cache hits. The inode layer builds it once and shares
// it (std::shared_ptr) with every operation and with the prefetcher.
//
// Every operation may run on any runtime thread, many at once, and may block on the service.
// None of them holds a map entry, a cache lock or a repository's WriteState lock across a service
// call, except edit_change, which keeps the exclusive hold across its two calls so that the
// switch is atomic for every other user of the repository.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/service_client.h"
#include "client/vcs_client.h"
#include "data/cache/in_memory_metrics.h"
#include "data/cache/registry.h"
#include "data/cache_bundle.h"
#include "data/config.h"
#include "data/errors.h"
#include "data/fetch_join.h"
#include "data/ignore/gitignore_matcher.h"
#include "data/ignore_tracker.h"
#include "data/kv_cache.h"
#include "data/reader_first.h"
#include "data/tree_edit.h"
#include "data/tree_listing.h"
#include "data/types.h"
#include "data/write_handle.h"
#include "protocol/ids.h"
#include "protocol/repo_target.h"
#include "support/result.h"
#include "support/sharded_map.h"
#include "support/thread_slots.h"

namespace kivo::data {

enum class AccessMode : std::uint8_t { ReadWrite = 0, ReadOnly = 1 };

// "ReadWrite" or "ReadOnly".
std::string_view debug_string(AccessMode mode);

// (organisation, repository), both compared byte for byte.
using RepoKey = std::pair<std::string, std::string>;

// Hashes both names with a key chosen at random when the hasher is made.
class RepoKeyHash {
 public:
  std::size_t operator()(const RepoKey& key) const;

 private:
  KeyedStringHash hash_;
};

// An opened repository: its client and the lock around its WriteState. Both are shared: a caller
// keeps using them after the lookup, also if the map changes meanwhile. Made only by
// KivoData::ensure_repo_state; never replaced or removed while the KivoData lives.
struct RepoState {
  // Built once from the organisation's ServiceClient with the repository's service-side id. Its
  // last_op_id is written only under the exclusive hold of write_state (or an upgradable hold
  // that keeps every other writer out).
  std::shared_ptr<client::VcsClient> client;
  std::shared_ptr<WriteStateLock> write_state;
};

// What KivoData::writeable hands a mutation: the repository's client and the one upgradable hold
// on its WriteState, kept for the whole mutation and released by dropping it.
struct WriteAccess {
  std::shared_ptr<client::VcsClient> client;
  WriteStateUpgradableGuard guard;
};

// What the data layer keeps of one listed repository.
struct RepoSummary {
  std::string name;
  std::string default_bookmark;
  bool operator==(const RepoSummary&) const = default;
};
using RepoList = std::vector<RepoSummary>;

// The conflict terms of the conflicted files of a repository's current change, by
// repository-relative path. Immutable once stored; an edit replaces it whole.
struct ConflictTerms {
  std::vector<protocol::ObjectIdBytes> adds;
  std::vector<protocol::ObjectIdBytes> removes;
  bool operator==(const ConflictTerms&) const = default;
};
using ConflictTable = std::unordered_map<std::string, ConflictTerms>;

// One change of a listing: its id as 32 letters and its commit as 40 hex digits.
struct ChangeListEntry {
  std::string change_id;
  std::string commit_id;
  bool operator==(const ChangeListEntry&) const = default;
};

// The cache counters, all 0 at construction and only ever added to. Striped: every read of a
// cached blob or tree adds to them, on any thread. A miss that joined a fetch in flight counts
// as a miss and as joined; the bytes it got count in neither byte counter.
struct CacheCounters {
  support::StripedCounter tree_cache_hits;
  support::StripedCounter tree_cache_misses;
  support::StripedCounter blob_cache_hits;
  support::StripedCounter blob_cache_misses;
  support::StripedCounter blob_bytes_fetched;
  support::StripedCounter blob_bytes_from_cache;
  support::StripedCounter tree_fetches_joined;
  support::StripedCounter blob_fetches_joined;
};

// What KivoData asks of its surroundings; tests replace them.
// A file's whole content, read without a copy: the cached blob itself (or a buffer of its own),
// alive and unchanged while any copy of this lives.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;

  static SharedBytes own(std::vector<std::uint8_t> bytes);
  // At most the first `length` bytes.
  SharedBytes prefix(std::uint64_t length) const;
};

struct KivoDataEnv {
  // None: the process-wide registry.
  cache::CacheRegistry* registry = nullptr;
  // The monotonic clock of the repository-list cache.
  KvCache<RepoList>::Clock clock = &std::chrono::steady_clock::now;
  // Where the global ".kivoignore" is; unset: global_ignore_file_path().
  std::function<std::optional<std::filesystem::path>()> global_ignore_path;
};

class KivoData {
  struct Passkey {};

 public:
  // How long an organisation's repository list is served from memory.
  static constexpr std::chrono::seconds kRepoListLifetime{300};

  // Registers the cache bundle and builds the caches, compiles the global ignore rules and logs
  // INFO "compiled global kivoignore matcher". A cache that cannot be built fails it, with the
  // registration already undone.
  static support::Result<std::shared_ptr<KivoData>, DataError> create(const CacheConfig& cache,
                                                                      AccessMode access_mode,
                                                                      KivoDataEnv env = {});

  KivoData(Passkey, std::unique_ptr<cache::CacheBundle> caches,
           std::shared_ptr<cache::CacheMetricsStore> metrics,
           std::shared_ptr<const GitignoreMatcher> global_matcher, AccessMode access_mode,
           KvCache<RepoList>::Clock clock);
  KivoData(const KivoData&) = delete;
  KivoData& operator=(const KivoData&) = delete;

  // --- Organisations (construction time) ---

  // The first client of a name stays; the mounted set of the last call wins.
  void add_org_sync(std::string name, client::ServiceClient client,
                    std::optional<MountedRepos> mounted_repos);
  // The organisation's mounted set (inner none: all repositories); none for an unknown
  // organisation.
  std::optional<std::optional<MountedRepos>> org_mounts(std::string_view org) const;

  // --- Repository state ---

  // The opened repository's state; the internal fault "repo state not initialized" when
  // ensure_repo_state has not succeeded for it. Never creates one.
  support::Result<RepoState, DataError> repo_state(std::string_view org,
                                                   std::string_view repo) const;
  // Whether the repository has been opened (both names compared as bytes).
  bool has_repo_state(std::string_view org, std::string_view repo) const;
  // Opens the repository unless it is open: its REST record, its client, the revision resolved
  // (none: the record's default bookmark). An existing state is never refreshed.
  support::Result<void, DataError> ensure_repo_state(
      std::string_view org, std::string_view repo,
      const std::optional<protocol::RepoTarget>& from_revision);
  // The root tree of the commit the repository stands on. Holds the WriteState only to copy the
  // commit, never across the service call. A commit's tree never changes, so the answer is kept
  // by commit id and the service is asked once per commit (a failure keeps nothing).
  support::Result<protocol::TreeId, DataError> resolve_root_tree(std::string_view org,
                                                                 std::string_view repo);
  // ReadOnly on a read-only instance; otherwise waits for the repository's upgradable hold.
  // Never call it while holding any hold on that repository's WriteState.
  support::Result<WriteAccess, DataError> writeable(std::string_view org, std::string_view repo);

  // --- Trees and blobs ---

  // The tree's entries in service order, through the "trees" cache: the cached listing itself,
  // shared. Concurrent misses of one tree in one repository make one ListTree stream (see
  // data/fetch_join.h).
  support::Result<SharedListing, DataError> list_tree_shared(std::string_view org,
                                                             std::string_view repo,
                                                             const protocol::TreeId& tree);
  // The same as a copy of the entries.
  support::Result<std::vector<DirEntry>, DataError> list_tree(std::string_view org,
                                                              std::string_view repo,
                                                              const protocol::TreeId& tree);
  // The tree's listing when the "trees" cache holds it (the empty tree always), else null; never
  // fetches and counts neither a hit nor a miss.
  SharedListing cached_listing(const protocol::TreeId& tree) const;
  // A copy of the tree's entries when the "trees" cache holds its listing (the empty tree
  // always), else none; never fetches. For a mutation, which replaces the tree: the copy goes into
  // the array of a listing an earlier mutation replaced (ReplacedListings) when there is one, and
  // the tree is appended to `claimed`.
  std::optional<std::vector<DirEntry>> claim_listing(
      const protocol::TreeId& tree, std::vector<ReplacedListings::Replaced>& claimed);
  // A mutation is done with the listings it claimed: their arrays may serve later mutations,
  // except those of `made`, the trees it made (current again).
  void listings_replaced(std::span<const ReplacedListings::Replaced> claimed,
                         std::span<const protocol::TreeId> made);
  // Puts a listing into the "trees" cache as the tree's own; only for a listing known to be
  // exactly what the service lists for that id (one derived and checked against the id).
  SharedListing remember_listing(const protocol::TreeId& tree, std::vector<DirEntry> entries);
  // Bytes [offset, offset + length) of the blob (length 0: to the end), clipped to its size;
  // whole blobs are fetched and cached, the range is cut here. Concurrent misses of one blob in
  // one repository, prefetch_blob's included, make one GetBlob call. A fetched blob whose
  // content does not hash to its id fails BlobMismatch and is not cached. A read for a tree entry
  // of `entry_size` bytes fails BlobMismatch when the blob holds another number of bytes (the
  // blob, being its id's content, stays cached: the entry is what is wrong).
  support::Result<std::vector<std::uint8_t>, DataError> read_blob(
      std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
      std::uint64_t offset, std::uint64_t length,
      std::optional<std::uint64_t> entry_size = std::nullopt);
  // The whole blob, as read_blob gives it, but shared with the "blobs" cache on a hit instead
  // of copied out of it.
  support::Result<SharedBytes, DataError> read_blob_shared(
      std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
      std::optional<std::uint64_t> entry_size = std::nullopt);
  // Loads the blob into the "blobs" cache unless it is there: its length when this call fetched
  // it, none when it was cached already or another caller's fetch of it was joined. `entry_size`
  // bounds the fetch as read_blob's does.
  support::Result<std::optional<std::uint64_t>, DataError> prefetch_blob(
      std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
      std::optional<std::uint64_t> entry_size = std::nullopt);

  // --- Repository listing ---

  // Every repository of the organisation, all pages, straight from the service.
  support::Result<std::shared_ptr<const RepoList>, DataError> fetch_org_repos(
      std::string_view org) const;
  // The organisation's list, cached for kRepoListLifetime.
  support::Result<RepoList, DataError> ls_repos(std::string_view org);
  // One repository of that list by exact name; RepoNotFound when it is not in it.
  support::Result<RepoSummary, DataError> get_repo(std::string_view org, std::string_view name);

  // --- Ignore rules ---

  // False while the repository has no tracker (nothing, not even the global rules, applies).
  bool is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                  bool is_dir) const;
  // The same for `path` at or below `to`, as it is once the directory `from` has moved to `to`:
  // the ignore files of the directories at and below `from` go with them (IgnoreTracker).
  bool is_ignored_moved(std::string_view org, std::string_view repo, std::string_view path,
                        bool is_dir, std::string_view from, std::string_view to) const;
  // Once the directory `from` has moved to `to`: the rules read at and below `from` are the ones
  // known at and below `to` from then on.
  void move_ignore_rules(std::string_view org, std::string_view repo, std::string_view from,
                         std::string_view to);
  // Reads the ".gitignore" and ".kivoignore" among a directory's entries into the repository's
  // tracker, once per directory and tracker. Never fails; failures are logged. Answers the tracker
  // probed, so that a lookup asks it about the entry it found without a second look-up (and,
  // when it may ignore nothing, without building the entry's path).
  std::shared_ptr<const IgnoreTracker> probe_ignore_files(std::string_view org,
                                                          std::string_view repo,
                                                          std::string_view dir_path,
                                                          std::span<const DirEntry> entries);
  std::shared_ptr<IgnoreTracker> get_or_create_ignore_tracker(std::string_view org,
                                                              std::string_view repo);
  // Detaches the repository's tracker; holders of it keep a working copy.
  void clear_ignore_tracker(std::string_view org, std::string_view repo);

  // --- Changes and bookmarks ---

  // Switches the repository to the change `rev` names, under the exclusive hold of its
  // WriteState: resolves it, reads the change, replaces the conflict table, sets last_op_id and
  // the WriteState (writable unless read-only). A failed call changes nothing.
  support::Result<protocol::ChangeId, DataError> edit_change(std::string_view org,
                                                             std::string_view repo,
                                                             const protocol::RepoTarget& rev);
  // At most `take` changes listed from `from`; no page is asked for once `take` items were read.
  support::Result<std::vector<ChangeListEntry>, DataError> list_changes(
      std::string_view org, std::string_view repo, const protocol::CommitId& from,
      std::uint64_t take);
  // The names of the refs under "refs/heads/" without that prefix.
  support::Result<std::vector<std::string>, DataError> list_bookmarks(std::string_view org,
                                                                      std::string_view repo);
  // False until an edit_change brought a change with conflicts into any repository: until then
  // every table is empty or absent, and a lookup need not ask for one.
  bool may_have_conflicts() const { return any_conflicts_.load(std::memory_order_acquire); }
  // The repository's table; none before its first edit_change.
  std::shared_ptr<const ConflictTable> conflict_table(std::string_view org,
                                                      std::string_view repo) const;
  // Keep the table in step with what a mutation did on the service, which drops the conflicts of
  // a path it writes, creates, links or deletes (and of everything below a deleted one), and moves
  // them along with a moved path (a moved path replaces what the destination held). Called under
  // the repository's WriteState hold, which the mutation holds; a table replaced by a switch
  // meanwhile cannot be, as the switch holds it exclusively.
  void forget_conflicts(std::string_view org, std::string_view repo, std::string_view path);
  void move_conflicts(std::string_view org, std::string_view repo, std::string_view from,
                      std::string_view to);

  // --- Parts the inode layer and the prefetcher read ---

  AccessMode access_mode() const { return access_mode_; }
  const cache::CacheBundle& caches() const { return *caches_; }
  // The "blobs" disk tier's bytes, and both tiers' together; 0 without a disk tier.
  std::uint64_t blob_disk_capacity() const { return blob_disk_capacity_; }
  std::uint64_t disk_capacity() const { return disk_capacity_; }
  const std::shared_ptr<const GitignoreMatcher>& global_matcher() const { return global_matcher_; }
  const cache::CacheMetricsStore& cache_metrics() const { return *cache_metrics_; }
  const CacheCounters& counters() const { return counters_; }
  // Prefetch blob fetches that waited for readers' fetches to leave them room, so far.
  std::uint64_t prefetches_deferred() const { return reader_first_.deferred(); }

 private:
  support::Result<std::shared_ptr<const RepoList>, DataError> cached_repo_list(
      std::string_view org);
  // The whole blob through the cache on a miss seen by the caller: joins a fetch in flight or
  // fetches it. `fetched` gets their length when this call fetched them. A fetch for a tree entry
  // of `entry_size` bytes reads the stream up to a bound a little past that size (a stream that
  // never ends is cut short): a stream carrying more fails there, with the client's error.
  support::Result<cache::BlobCache::Value, DataError> load_missed_blob(
      std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
      std::optional<std::uint64_t> entry_size, std::optional<std::uint64_t>& fetched);
  // A reader's miss: load_missed_blob ahead of the prefetcher's fetches, its bytes counted.
  support::Result<cache::BlobCache::Value, DataError> load_for_reader(
      std::string_view org, std::string_view repo, const protocol::ObjectIdBytes& blob,
      std::optional<std::uint64_t> entry_size);

  // The maps are concurrent (each shard behind its own lock, never held across a service call)
  // and keyed with per-instance random hash keys; the counters are atomics; every other member
  // is fixed at construction or synchronised inside (caches, repo_lists_).
  // Filled by add_org_sync before any other operation runs.
  support::ShardedMap<std::string, client::ServiceClient, KeyedStringHash> org_clients_;
  support::ShardedMap<RepoKey, RepoState, RepoKeyHash> repo_states_;
  support::ShardedMap<RepoKey, std::shared_ptr<IgnoreTracker>, RepoKeyHash> ignore_trackers_;
  // Key: organisation + "/" + repository.
  support::ShardedMap<std::string, std::shared_ptr<const ConflictTable>, KeyedStringHash>
      conflict_tables_;
  // Set before the first table with a conflict is stored, never cleared (tables only shrink or
  // move their entries after that).
  std::atomic<bool> any_conflicts_{false};
  support::ShardedMap<std::string, std::optional<MountedRepos>, KeyedStringHash> org_mounts_;
  // Commit id -> its root tree, as the service answered; entries are never replaced or dropped.
  support::ShardedMap<protocol::CommitId, protocol::TreeId> root_trees_;
  const std::shared_ptr<const GitignoreMatcher> global_matcher_;  // none: rules did not compile
  CacheCounters counters_;
  const std::unique_ptr<cache::CacheBundle> caches_;
  ReplacedListings replaced_listings_;
  // The fetches in flight, by object and repository.
  FetchJoin<cache::TreeCache::Value> tree_flights_;
  FetchJoin<cache::BlobCache::Value> blob_flights_;
  // Readers' blob fetches before the prefetcher's.
  mutable ReaderFirst reader_first_;
  const std::uint64_t blob_disk_capacity_;
  const std::uint64_t disk_capacity_;
  const std::shared_ptr<cache::CacheMetricsStore> cache_metrics_;
  KvCache<RepoList> repo_lists_;
  const AccessMode access_mode_;
};

}  // namespace kivo::data
