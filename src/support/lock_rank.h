#pragma once
// Lock ranks: the order in which the inode layer's locks are taken (docs/lock-order.md), checked
// at run time. Each ranked lock (a Mutex, SharedMutex or UpgradableRwLock made with a LockRank,
// or a ShardedMap's shard locks) notes in a record of the taking thread which ranks it holds; a
// lock taken while a lock it must not be taken under is held stops the process with both names,
// before it waits. clang's analysis cannot see this: ACQUIRED_BEFORE is checked within one
// function only, and cannot name one shard of a map.
//
// The check is on when KIVO_LOCK_RANKS is 1: in debug builds and in the sanitizer build, which CI
// runs every test under. Otherwise every piece below is empty and inline, and a ranked lock is
// the plain lock. A lock made without a rank (LockRank::kNone) is never checked, so ranks can be
// given one lock at a time.
//
// A try-lock never waits, so it is never refused; what it holds is noted like any hold. A hold
// of an UpgradableRwLock may be given back on another thread: it is noted in the record of the
// thread that took it, and taken out of that record wherever it is given back.

#include <cstdint>
#include <memory>
#include <string_view>

#if !defined(KIVO_LOCK_RANKS)
#if defined(NDEBUG)
#define KIVO_LOCK_RANKS 0
#else
#define KIVO_LOCK_RANKS 1
#endif
#endif

namespace kivo::support {

// The levels of docs/lock-order.md. The chain from kRepoGate to kRetained is taken top to bottom;
// the ranks after it stand beside the chain, with the rules that lock_rank_allows states.
enum class LockRank : std::uint8_t {
  kNone,           // outside the order: never checked
  kRepoGate,       // a repository's switch gate (RepoGates): taken with nothing else held
  kWriteState,     // a repository's WriteState hold (KivoData)
  kBindings,       // the bindings lock (Bindings)
  kEphemeralHeap,  // the ephemeral heap's locks, a node's under its parent's
  kWalEntry,       // a write-ahead-log entry (WriteWal's entries)
  kInodeEntry,     // an itable entry
  kOrgInodes,      // the org_inodes read lock
  kLocalContents,  // a local_contents entry
  kRetained,       // the retained mutex (RetainedRecords): nothing is taken under it
  kWalFlush,       // WriteWal::flush_mu_: under at most the gate; at most a log entry under it
  kChildIndex,     // a child_index entry: nothing is taken under it
  kRepoTimes,      // a repo_times entry: nothing is taken under it
  kDirPaths,       // a dir_paths entry: nothing is taken under it
  kHeapWalk,       // the remembered heap directory's mutex (HeapTree): nothing is taken under it
};

// The name an order failure reports.
std::string_view lock_rank_name(LockRank rank);

// Whether a lock of rank `taken` may be taken while one of rank `held` is held.
constexpr bool lock_rank_allows(LockRank held, LockRank taken) {
  if (held == LockRank::kNone || taken == LockRank::kNone) return true;
  if (taken == LockRank::kRepoGate) return false;  // taken with nothing else held
  // A switch flushes the repository with its gate closed.
  if (taken == LockRank::kWalFlush) return held == LockRank::kRepoGate;
  switch (held) {
    case LockRank::kWalFlush:
      return taken == LockRank::kWalEntry;
    case LockRank::kRetained:
    case LockRank::kChildIndex:
    case LockRank::kRepoTimes:
    case LockRank::kDirPaths:
    case LockRank::kHeapWalk:
      return false;  // nothing is taken under these
    case LockRank::kWriteState:
      // A read of the state beside the reader's own hold of it: shared holds pass the
      // upgradable one. Two repositories' holds are never nested by the system.
      return taken == LockRank::kWriteState || held < taken;
    case LockRank::kEphemeralHeap:
      // The heap's own nesting (a child's lock under its parent's) follows its tree, not ranks.
      return taken >= LockRank::kEphemeralHeap;
    default:
      // Top to bottom, one lock of a level at a time; the leaves under any lock of the chain.
      return held < taken;
  }
}

namespace lock_rank_detail {

// The ranks one thread holds, as counts. Atomic so that a hold given back on another thread
// (an UpgradableRwLock guard's) can take itself out.
struct Record;

#if KIVO_LOCK_RANKS

// The calling thread's record; null once the thread is ending (nothing is checked then).
Record* this_thread();
std::shared_ptr<Record> this_thread_shared();
// Stops the process, naming both locks, unless every rank `record` holds allows `rank`.
// `except_one`: one hold of `rank` itself is not counted (the hold an upgrade raises).
void check(const Record& record, LockRank rank, bool except_one = false);
void add(Record& record, LockRank rank);
void remove(Record& record, LockRank rank);

// The rank of one lock, with what its holds do to the record of the thread that takes them.
class Rank {
 public:
  constexpr Rank() = default;
  constexpr explicit Rank(LockRank rank) : rank_(rank) {}

  // Before a blocking acquisition: checks, then notes the hold.
  void enter() const {
    if (rank_ == LockRank::kNone) return;
    if (Record* r = this_thread()) {
      check(*r, rank_);
      add(*r, rank_);
    }
  }
  // After a successful try-lock: notes the hold.
  void entered() const {
    if (rank_ == LockRank::kNone) return;
    if (Record* r = this_thread()) add(*r, rank_);
  }
  void leave() const {
    if (rank_ == LockRank::kNone) return;
    if (Record* r = this_thread()) remove(*r, rank_);
  }
  LockRank rank() const { return rank_; }

 private:
  LockRank rank_ = LockRank::kNone;
};

// One hold that may be given back on another thread: keeps the taking thread's record.
class Hold {
 public:
  Hold() = default;
  // Checks (unless `checked` is false, for a try-lock) and notes a hold of `rank`.
  Hold(LockRank rank, bool checked);
  Hold(Hold&& other) noexcept = default;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  // Before raising the hold (an upgrade waits for the other holders): checks it as if taken now.
  void check_raise() const;
  void release();

 private:
  std::shared_ptr<Record> record_;
  LockRank rank_ = LockRank::kNone;
};

#else

class Rank {
 public:
  constexpr Rank() = default;
  constexpr explicit Rank(LockRank) {}
  constexpr LockRank rank() const { return LockRank::kNone; }
  void enter() const {}
  void entered() const {}
  void leave() const {}
};

class Hold {
 public:
  Hold() = default;
  Hold(LockRank, bool) {}
  void check_raise() const {}
  void release() {}
};

#endif

// For a scope that holds one lock of a rank the lock itself does not carry (a ShardedMap's
// shard): declared before the lock's holder, so that it checks before the lock is taken and
// leaves after it is given back.
class RankScope {
 public:
  explicit RankScope(const Rank& rank) : rank_(rank) { rank_.enter(); }
  ~RankScope() { rank_.leave(); }
  RankScope(const RankScope&) = delete;
  RankScope& operator=(const RankScope&) = delete;

 private:
  const Rank& rank_;
};

}  // namespace lock_rank_detail
}  // namespace kivo::support
