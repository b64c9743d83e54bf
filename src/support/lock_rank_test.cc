#include "support/lock_rank.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/mutex.h"
#include "support/rwlock.h"
#include "support/sharded_map.h"

namespace kivo::support {
namespace {

using Map = ShardedMap<std::uint64_t, int>;

// The death message of `taken` taken while holding `held`, as a regular expression.
std::string order_failure(LockRank held, LockRank taken) {
  std::string out;
  auto quote = [&](std::string_view name) {
    for (char c : name) {
      if (std::string_view("()[]{}.*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  };
  out += "lock order: ";
  quote(lock_rank_name(taken));
  out += " taken while holding ";
  quote(lock_rank_name(held));
  return out;
}

class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KIVO_LOCK_RANKS) GTEST_SKIP() << "the lock-order check is compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LockRankTest, ALockTakenUnderOneItMustNotBeTakenUnderStopsWithBothNames) {
  struct Case {
    LockRank held, taken;
  };
  const Case cases[] = {
      {LockRank::kRetained, LockRank::kOrgInodes},      // up the chain
      {LockRank::kInodeEntry, LockRank::kInodeEntry},   // two of one level
      {LockRank::kWalEntry, LockRank::kWalFlush},       // flush_mu_ under a log entry
      {LockRank::kWalFlush, LockRank::kInodeEntry},     // under flush_mu_ only a log entry
      {LockRank::kWalEntry, LockRank::kEphemeralHeap},  // the heap under a log entry
      {LockRank::kBindings, LockRank::kRepoGate},       // the gate with something held
      {LockRank::kWriteState, LockRank::kWalFlush},     // flush_mu_ under more than the gate
      {LockRank::kChildIndex, LockRank::kRetained},     // nothing under a leaf
      {LockRank::kDirPaths, LockRank::kDirPaths},
      {LockRank::kHeapWalk, LockRank::kChildIndex},  // nothing under the heap walk's mutex
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(lock_rank_name(c.held)) + " then " +
                 std::string(lock_rank_name(c.taken)));
    Mutex held(c.held);
    SharedMutex taken(c.taken);
    EXPECT_DEATH(
        {
          MutexLock a(held);
          ReaderLock b(taken);
        },
        order_failure(c.held, c.taken));
  }
}

// Each kind of hold is noted: a lock it must come after, taken under it, stops the process.
TEST_F(LockRankTest, EveryKindOfHoldIsNoted) {
  Mutex mutex(LockRank::kRetained);
  SharedMutex shared(LockRank::kOrgInodes);
  Map map(LockRank::kInodeEntry, 4);
  map.insert(1, 0);
  UpgradableRwLock rw(LockRank::kBindings);
  Mutex gate(LockRank::kRepoGate);
  const std::string under_retained = order_failure(LockRank::kRetained, LockRank::kRepoGate);
  const std::string under_org = order_failure(LockRank::kOrgInodes, LockRank::kRepoGate);

  EXPECT_DEATH(
      {
        MutexGuard g(mutex);
        gate.lock();
      },
      under_retained);
  EXPECT_DEATH(
      {
        if (mutex.try_lock()) gate.lock();
      },
      under_retained);
  EXPECT_DEATH(
      {
        WriterLock g(shared);
        gate.lock();
      },
      under_org);
  EXPECT_DEATH(map.get(1, [&](int) { gate.lock(); }),
               order_failure(LockRank::kInodeEntry, LockRank::kRepoGate));
  EXPECT_DEATH(map.with_mut(1, [&](int&) { map.get(1, [](int) {}); }),
               order_failure(LockRank::kInodeEntry, LockRank::kInodeEntry));
  EXPECT_DEATH(
      {
        const UpgradableGuard g = rw.upgradable();
        gate.lock();
      },
      order_failure(LockRank::kBindings, LockRank::kRepoGate));
  EXPECT_DEATH(
      {
        const std::optional<SharedGuard> g = rw.try_shared();
        gate.lock();
      },
      order_failure(LockRank::kBindings, LockRank::kRepoGate));
}

TEST_F(LockRankTest, AnUpgradeUnderALockBelowItStops) {
  UpgradableRwLock state(LockRank::kWriteState);
  Map itable(LockRank::kInodeEntry, 4);
  itable.insert(1, 0);
  EXPECT_DEATH(
      {
        UpgradableGuard g = state.upgradable();
        itable.get(1, [&](int) { const ExclusiveGuard x = std::move(g).upgrade(); });
      },
      order_failure(LockRank::kInodeEntry, LockRank::kWriteState));
}

TEST_F(LockRankTest, LocksTakenInOrderOrOutsideTheOrderPass) {
  UpgradableRwLock gate(LockRank::kRepoGate);
  UpgradableRwLock state(LockRank::kWriteState);
  UpgradableRwLock bindings(LockRank::kBindings);
  SharedMutex heap_parent(LockRank::kEphemeralHeap);
  SharedMutex heap_child(LockRank::kEphemeralHeap);
  Map wal(LockRank::kWalEntry, 4);
  Map itable(LockRank::kInodeEntry, 4);
  SharedMutex org(LockRank::kOrgInodes);
  Map local(LockRank::kLocalContents, 4);
  Mutex retained(LockRank::kRetained);
  Mutex flush(LockRank::kWalFlush);
  Map dir_paths(LockRank::kDirPaths, 4);
  Map child_index(LockRank::kChildIndex, 4);
  Mutex heap_walk(LockRank::kHeapWalk);
  Mutex unranked;
  for (Map* m : {&wal, &itable, &local, &dir_paths, &child_index}) m->insert(1, 0);

  {
    const SharedGuard g = gate.shared(nullptr);
    UpgradableGuard s = state.upgradable();
    const ExclusiveGuard w = std::move(s).upgrade();
    const SharedGuard n = bindings.shared();
    child_index.get(1, [](int) {});
    // A heap walk notes the directory it reached under what its caller holds.
    { MutexLock h(heap_walk); }
    ReaderLock p(heap_parent);
    WriterLock c(heap_child);
    MutexLock u(unranked);
    wal.with_mut(1, [&](int&) {
      itable.get(1, [&](int) {
        ReaderLock o(org);
        local.remove(1);
        dir_paths.get(1, [](int) {});
        MutexGuard r(retained);
      });
    });
  }
  {
    const ExclusiveGuard g = gate.exclusive();
    MutexLock f(flush);
    wal.get(1, [](int) {});
  }
  // Released holds are forgotten: the same locks again, in another order of release.
  {
    MutexLock f(flush);
    wal.get(1, [](int) {});
    f.unlock();
    MutexGuard r(retained);
    // A try-lock never waits, so it is allowed anywhere.
    if (flush.try_lock()) flush.unlock();
  }
  const ExclusiveGuard again = gate.exclusive();
  EXPECT_TRUE(again.owns());
}

TEST_F(LockRankTest, AHoldGivenBackOnAnotherThreadLeavesTheRecordOfTheThreadThatTookIt) {
  UpgradableRwLock gate(LockRank::kRepoGate);
  SharedGuard held = gate.shared();
  std::thread([g = std::move(held)]() mutable { g.release(); }).join();
  // The gate is taken with nothing else held: a hold still noted here would stop this.
  const SharedGuard again = gate.shared();
  EXPECT_TRUE(again.owns());
}

}  // namespace
}  // namespace kivo::support
