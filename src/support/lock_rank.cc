/*
 * Gives each rank its name for failure messages and, when the check is built in, keeps one record
 * per thread counting the holds of each rank. Rank and Hold fetch the calling thread's record,
 * check it against the rank about to be taken, then add one to that rank's count; leave() and
 * release() take the count out again. A Hold shares ownership of the record, so it can be given
 * back on another thread and still reach the record of the thread that took it. A failed check
 * formats both lock names and passes them to KIVO_CHECK.
 */
#include "support/lock_rank.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>

#include "support/check.h"

namespace kivo::support {

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::kNone:
      return "an unranked lock";
    case LockRank::kRepoGate:
      return "the repository switch gate (RepoGates)";
    case LockRank::kWriteState:
      return "the repository WriteState hold";
    case LockRank::kBindings:
      return "the bindings lock (Bindings)";
    case LockRank::kEphemeralHeap:
      return "an ephemeral heap lock";
    case LockRank::kWalEntry:
      return "a write-ahead-log entry (WriteWal entries)";
    case LockRank::kInodeEntry:
      return "an itable entry";
    case LockRank::kOrgInodes:
      return "the org_inodes read lock";
    case LockRank::kLocalContents:
      return "a local_contents entry";
    case LockRank::kRetained:
      return "the retained mutex (RetainedRecords)";
    case LockRank::kWalFlush:
      return "the log's flush_mu_ (WriteWal)";
    case LockRank::kChildIndex:
      return "a child_index entry";
    case LockRank::kRepoTimes:
      return "a repo_times entry";
    case LockRank::kDirPaths:
      return "a dir_paths entry";
    case LockRank::kHeapWalk:
      return "the remembered heap directory's mutex (HeapTree)";
  }
  // Reached only by a value outside the enumerators, since each named rank returns above.
  return "a lock of an unknown rank";
}

#if KIVO_LOCK_RANKS

namespace lock_rank_detail {

namespace {

// One counter per rank, kNone included, indexed by the enum's value; this relies on kHeapWalk
// staying the last enumerator.
constexpr std::size_t kRanks = static_cast<std::size_t>(LockRank::kHeapWalk) + 1;

}  // namespace

struct Record {
  std::array<std::atomic<std::uint32_t>, kRanks> held{};
};

namespace {

// Set when the thread's record went with the thread's other thread-locals: locks taken by the
// destructors that run after it are not checked.
thread_local bool t_ended = false;

// The record is held through a shared_ptr so that a Hold keeps it alive after this Owner is
// destroyed at thread exit.
struct Owner {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  ~Owner() { t_ended = true; }
};

Owner* owner() {
  // Once the thread's Owner is destroyed, this returns null before the thread_local is touched
  // again.
  if (t_ended) return nullptr;
  thread_local Owner o;
  return t_ended ? nullptr : &o;
}

[[noreturn]] void order_failed(LockRank held, LockRank taken) {
  // A buffer of the thread's own: the message outlives this frame only until the abort.
  thread_local char message[256];
  const std::string_view h = lock_rank_name(held);
  const std::string_view t = lock_rank_name(taken);
  // The names are string_views, which need not end in a null, so their lengths are passed with
  // %.*s; the lock being taken is named first.
  std::snprintf(message, sizeof message, "lock order: %.*s taken while holding %.*s",
                static_cast<int>(t.size()), t.data(), static_cast<int>(h.size()), h.data());
  KIVO_CHECK(false, message);
  // Tells the compiler that nothing follows the failed check, as [[noreturn]] requires.
  __builtin_unreachable();
}

}  // namespace

Record* this_thread() {
  Owner* o = owner();
  return o != nullptr ? o->record.get() : nullptr;
}

std::shared_ptr<Record> this_thread_shared() {
  Owner* o = owner();
  return o != nullptr ? o->record : nullptr;
}

// Example: a thread holding one kInodeEntry that takes another fails, because
// lock_rank_allows(kInodeEntry, kInodeEntry) is false. For an upgrade of kWriteState, except_one
// turns the thread's own count of 1 into 0, so only its other holds are judged.
void check(const Record& record, LockRank rank, bool except_one) {
  for (std::size_t i = 0; i < kRanks; ++i) {
    std::uint32_t n = record.held[i].load(std::memory_order_relaxed);
    const auto held = static_cast<LockRank>(i);
    if (except_one && held == rank && n > 0) --n;
    if (n > 0 && !lock_rank_allows(held, rank)) order_failed(held, rank);
  }
}

void add(Record& record, LockRank rank) {
  record.held[static_cast<std::size_t>(rank)].fetch_add(1, std::memory_order_relaxed);
}

void remove(Record& record, LockRank rank) {
  record.held[static_cast<std::size_t>(rank)].fetch_sub(1, std::memory_order_relaxed);
}

// For kNone or an ending thread, record_ stays null and release() has nothing to take out.
Hold::Hold(LockRank rank, bool checked) : rank_(rank) {
  if (rank_ == LockRank::kNone) return;
  record_ = this_thread_shared();
  if (record_ == nullptr) return;
  if (checked) check(*record_, rank_);
  add(*record_, rank_);
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The hold this object already had is given back first, so its count is not lost when the new
    // one moves in.
    release();
    record_ = std::move(other.record_);
    rank_ = other.rank_;
  }
  return *this;
}

void Hold::check_raise() const {
  if (record_ != nullptr) check(*record_, rank_, /*except_one=*/true);
}

void Hold::release() {
  if (record_ == nullptr) return;
  remove(*record_, rank_);
  // With the pointer reset, a second release() or the destructor after an explicit release does
  // nothing.
  record_.reset();
}

}  // namespace lock_rank_detail

#endif

}  // namespace kivo::support
