#include "support/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace kivo::support {
namespace {

enum class Hold { kShared, kUpgradable, kExclusive };

// Any hold of the given kind, kept alive for the scope of the test.
struct AnyGuard {
  SharedGuard s;
  UpgradableGuard u;
  ExclusiveGuard x;
};

AnyGuard hold(UpgradableRwLock& lock, Hold kind) {
  AnyGuard g;
  switch (kind) {
    case Hold::kShared:
      g.s = lock.shared();
      break;
    case Hold::kUpgradable:
      g.u = lock.upgradable();
      break;
    case Hold::kExclusive:
      g.x = lock.exclusive();
      break;
  }
  return g;
}

bool try_hold(UpgradableRwLock& lock, Hold kind) {
  switch (kind) {
    case Hold::kShared:
      return lock.try_shared().has_value();
    case Hold::kUpgradable:
      return lock.try_upgradable().has_value();
    case Hold::kExclusive:
      return lock.try_exclusive().has_value();
  }
  return false;
}

// Returns once `n` requests of other threads are waiting.
void wait_until_waiting(const UpgradableRwLock& lock, std::size_t n = 1) {
  while (lock.waiting() < n) std::this_thread::yield();
}

TEST(UpgradableRwLockTest, WhichHoldsCoexist) {
  struct Case {
    Hold held;
    Hold wanted;
    bool granted;
  };
  const Case cases[] = {
      {Hold::kShared, Hold::kShared, true},          {Hold::kShared, Hold::kUpgradable, true},
      {Hold::kShared, Hold::kExclusive, false},      {Hold::kUpgradable, Hold::kShared, true},
      {Hold::kUpgradable, Hold::kUpgradable, false}, {Hold::kUpgradable, Hold::kExclusive, false},
      {Hold::kExclusive, Hold::kShared, false},      {Hold::kExclusive, Hold::kUpgradable, false},
      {Hold::kExclusive, Hold::kExclusive, false},
  };
  for (const Case& c : cases) {
    UpgradableRwLock lock;
    {
      AnyGuard g = hold(lock, c.held);
      EXPECT_EQ(try_hold(lock, c.wanted), c.granted)
          << "held " << int(c.held) << " wanted " << int(c.wanted);
    }
    EXPECT_TRUE(try_hold(lock, c.wanted)) << "after release of " << int(c.held);
  }
}

TEST(UpgradableRwLockTest, UpgradeWaitsForSharedHoldersAndKeepsNewReadersOut) {
  UpgradableRwLock lock;
  UpgradableGuard up = lock.upgradable();
  SharedGuard reader = lock.shared();
  std::atomic<int> step{0};
  int upgraded_at = 0, late_reader_at = 0;
  std::thread upgrader([&] {
    ExclusiveGuard x = std::move(up).upgrade();
    upgraded_at = ++step;
  });
  wait_until_waiting(lock);
  EXPECT_FALSE(lock.try_shared());
  std::thread late_reader([&] {
    SharedGuard s = lock.shared();
    late_reader_at = ++step;
  });
  wait_until_waiting(lock, 2);
  EXPECT_EQ(step, 0);
  reader.release();
  upgrader.join();
  late_reader.join();
  EXPECT_EQ(upgraded_at, 1);
  EXPECT_EQ(late_reader_at, 2);
}

TEST(UpgradableRwLockTest, SecondUpgradableWaitsForTheFirst) {
  UpgradableRwLock lock;
  UpgradableGuard first = lock.upgradable();
  std::atomic<bool> second_in{false};
  std::thread t([&] {
    UpgradableGuard second = lock.upgradable();
    second_in = true;
  });
  wait_until_waiting(lock);
  EXPECT_FALSE(second_in);
  ExclusiveGuard x = std::move(first).upgrade();  // still possible: nobody reads
  x.release();
  t.join();
  EXPECT_TRUE(second_in);
}

TEST(UpgradableRwLockTest, TryUpgradeOnlyWithoutReaders) {
  UpgradableRwLock lock;
  UpgradableGuard up = lock.upgradable();
  {
    SharedGuard reader = lock.shared();
    EXPECT_FALSE(up.try_upgrade());
    EXPECT_TRUE(up.owns());  // a failed try leaves the upgradable hold in place
  }
  std::optional<ExclusiveGuard> x = up.try_upgrade();
  ASSERT_TRUE(x);
  EXPECT_FALSE(up.owns());
  EXPECT_FALSE(lock.try_shared());
}

// Readers that overlap one another keep the lock read-held all the time; a lock that let new
// readers pass a waiting writer would never grant `waiter`.
void run_reader_stream(UpgradableRwLock& lock, const std::function<void()>& waiter) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        SharedGuard g = lock.shared();
        for (int k = 0; k < 50; ++k) std::this_thread::yield();
      }
    });
  }
  waiter();
  stop = true;
  for (auto& r : readers) r.join();
}

// A starved writer would never finish; each hold it gets keeps the readers out.
TEST(UpgradableRwLockTest, ExclusiveHoldsAmidAReaderStreamFinish) {
  UpgradableRwLock lock;
  run_reader_stream(lock, [&] {
    for (int i = 0; i < 20; ++i) {
      ExclusiveGuard x = lock.exclusive();
      EXPECT_FALSE(lock.try_shared());
    }
  });
}

TEST(UpgradableRwLockTest, UpgradesAmidAReaderStreamFinish) {
  UpgradableRwLock lock;
  run_reader_stream(lock, [&] {
    for (int i = 0; i < 20; ++i) {
      ExclusiveGuard x = lock.upgradable().upgrade();
      EXPECT_FALSE(lock.try_shared());
    }
  });
}

TEST(UpgradableRwLockTest, WaitingExclusiveKeepsNewReadersOut) {
  UpgradableRwLock lock;
  SharedGuard reader = lock.shared();
  std::atomic<int> step{0};
  int writer_at = 0, late_reader_at = 0;
  std::thread writer([&] {
    ExclusiveGuard x = lock.exclusive();
    writer_at = ++step;
  });
  wait_until_waiting(lock);
  EXPECT_FALSE(lock.try_shared());
  EXPECT_FALSE(lock.try_upgradable());
  std::thread late_reader([&] {
    SharedGuard s = lock.shared();
    late_reader_at = ++step;
  });
  wait_until_waiting(lock, 2);
  reader.release();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(late_reader_at, 2);
}

// The latch lets no reader go until all are inside: readers let in one by one never finish.
TEST(UpgradableRwLockTest, QueuedReadersThatMustAllBeInsideAtOnceFinish) {
  UpgradableRwLock lock;
  ExclusiveGuard x = lock.exclusive();
  constexpr int kReaders = 3;
  std::latch all_inside(kReaders);  // only passable while every reader holds at once
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      SharedGuard s = lock.shared();
      all_inside.arrive_and_wait();
    });
  }
  wait_until_waiting(lock, kReaders);
  x.release();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(lock.try_exclusive());  // every reader let go
}

TEST(UpgradableRwLockTest, GuardMovedToAnotherThreadIsReleasedThere) {
  UpgradableRwLock lock;
  ExclusiveGuard x = lock.exclusive();
  std::thread t([g = std::move(x)]() mutable { g.release(); });
  t.join();
  EXPECT_FALSE(x.owns());
  EXPECT_TRUE(lock.try_exclusive());
}

TEST(UpgradableRwLockTest, KeepAliveOutlivesOtherReferences) {
  auto lock = std::make_shared<UpgradableRwLock>();
  std::weak_ptr<UpgradableRwLock> weak = lock;
  UpgradableGuard up = lock->upgradable(lock);
  lock.reset();
  EXPECT_FALSE(weak.expired());
  SharedGuard s = std::move(up).downgrade();  // the kept reference moves along
  EXPECT_FALSE(weak.expired());
  s.release();
  EXPECT_TRUE(weak.expired());
}

TEST(UpgradableRwLockTest, DowngradeFromExclusiveLetsQueuedReadersIn) {
  for (bool to_upgradable : {false, true}) {
    UpgradableRwLock lock;
    ExclusiveGuard x = lock.exclusive();
    std::thread reader([&] { SharedGuard s = lock.shared(); });
    wait_until_waiting(lock);
    AnyGuard mine;
    if (to_upgradable) {
      mine.u = std::move(x).downgrade_to_upgradable();
    } else {
      mine.s = std::move(x).downgrade();
    }
    reader.join();  // got in while this thread still holds the lock
    EXPECT_FALSE(lock.try_exclusive());
    EXPECT_EQ(lock.try_upgradable().has_value(), !to_upgradable);
    EXPECT_TRUE(lock.try_shared());
  }
}

TEST(UpgradableRwLockTest, UpgradableDowngradeLetsTheNextUpgraderIn) {
  UpgradableRwLock lock;
  UpgradableGuard up = lock.upgradable();
  std::thread next([&] { UpgradableGuard u = lock.upgradable(); });
  wait_until_waiting(lock);
  SharedGuard s = std::move(up).downgrade();
  next.join();
  EXPECT_FALSE(lock.try_exclusive());
}

TEST(UpgradableRwLockTest, MixedHoldsNeverOverlapWrongly) {
  UpgradableRwLock lock;
  std::atomic<int> readers{0}, upgraders{0}, writers{0};
  std::atomic<int> faults{0};
  auto check = [&](bool ok) {
    if (!ok) ++faults;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        switch ((t + i) % 4) {
          case 0:
          case 1: {
            SharedGuard g = lock.shared();
            ++readers;
            check(writers == 0);
            --readers;
            break;
          }
          case 2: {
            UpgradableGuard g = lock.upgradable();
            check(++upgraders == 1 && writers == 0);
            --upgraders;
            ExclusiveGuard x = std::move(g).upgrade();
            check(++writers == 1 && readers == 0 && upgraders == 0);
            --writers;
            break;
          }
          case 3: {
            ExclusiveGuard x = lock.exclusive();
            check(++writers == 1 && readers == 0 && upgraders == 0);
            --writers;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, 0);
}

TEST(UpgradableRwLockTest, SharedRequestsPassAWaitingUpgradableButNotAWaitingExclusive) {
  UpgradableRwLock lock;
  UpgradableGuard first = lock.upgradable();
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    UpgradableGuard u = lock.upgradable();
    second_in = true;
  });
  wait_until_waiting(lock);
  // A second mutation waits for the first; readers go on meanwhile.
  ASSERT_TRUE(lock.try_shared());
  std::thread reader([&] { SharedGuard s = lock.shared(); });
  reader.join();
  // Behind a waiting exclusive request, a shared one queues, upgradable waiter or not.
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    ExclusiveGuard x = lock.exclusive();
    writer_in = true;
  });
  wait_until_waiting(lock, 2);
  EXPECT_FALSE(lock.try_shared());
  std::atomic<bool> late_reader_in{false};
  std::thread late_reader([&] {
    SharedGuard s = lock.shared();
    late_reader_in = true;
    EXPECT_TRUE(writer_in);
  });
  wait_until_waiting(lock, 3);
  EXPECT_FALSE(second_in);
  EXPECT_FALSE(late_reader_in);
  first.release();
  second.join();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(second_in && writer_in && late_reader_in);
}

TEST(UpgradableRwLockTest, TryUpgradeNeverLetsTheWriterMeetAReader) {
  UpgradableRwLock lock;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> writer_inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> readers_left{4};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) {
        SharedGuard g = lock.shared();
        ++readers_inside;
        for (int k = 0; k < 4; ++k) {
          if (writer_inside) ++overlaps;
          std::this_thread::yield();
        }
        --readers_inside;
      }
      --readers_left;
    });
  }
  UpgradableGuard up = lock.upgradable();
  // Upgrades happen whenever the readers happen to be out at once.
  while (readers_left > 0) {
    std::optional<ExclusiveGuard> x = up.try_upgrade();
    if (!x) continue;
    writer_inside = true;
    for (int k = 0; k < 4; ++k) {
      if (readers_inside > 0) ++overlaps;
      std::this_thread::yield();
    }
    writer_inside = false;
    up = std::move(*x).downgrade_to_upgradable();
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// Stress: every kind of request, conversion and try_ from many threads, counting any moment the
// holds inside break the table above. A lost wake-up would hang: the watchdog aborts the test
// when no request has completed for a minute (far beyond any scheduling delay), so a hang is a
// failure with a message rather than a stuck run.
class Watchdog {
 public:
  explicit Watchdog(const char* what) : what_(what), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void progress() { progress_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void watch() {
    std::unique_lock lk(mu_);
    std::uint64_t last = progress_.load();
    while (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return done_; })) {
      std::uint64_t now = progress_.load();
      if (now == last) {
        std::fprintf(stderr, "%s: no request completed for 60 s: a lost wake-up\n", what_);
        std::abort();
      }
      last = now;
    }
  }

  const char* what_;
  std::atomic<std::uint64_t> progress_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Who is inside, kept by the test threads around their holds.
struct Inside {
  std::atomic<int> readers{0}, upgraders{0}, writers{0};
  std::atomic<int> violations{0};

  void check(bool ok) {
    if (!ok) violations.fetch_add(1, std::memory_order_relaxed);
  }
  void enter_shared() {
    ++readers;
    check(writers == 0);
  }
  void enter_upgradable() { check(++upgraders == 1 && writers == 0); }
  void enter_exclusive() { check(++writers == 1 && readers == 0 && upgraders == 0); }
  // Checks again before leaving: an intruder may have come in meanwhile.
  void leave_shared() {
    check(writers == 0);
    --readers;
  }
  void leave_upgradable() {
    check(upgraders == 1 && writers == 0);
    --upgraders;
  }
  void leave_exclusive() {
    check(writers == 1 && readers == 0 && upgraders == 0);
    --writers;
  }
};

// A small random source per thread, so each run mixes the requests differently.
struct Rng {
  std::uint64_t x;
  std::uint32_t next(std::uint32_t n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(x >> 33) % n;
  }
};

void pause_inside(Rng& rng) {
  if (rng.next(4) == 0) std::this_thread::yield();
}

using AnyHold = std::variant<SharedGuard, UpgradableGuard, ExclusiveGuard>;

// Guards handed to another thread, which leaves them there.
class Releaser {
 public:
  explicit Releaser(Inside& inside) : inside_(inside), thread_([this] { run(); }) {}
  ~Releaser() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void hand_over(AnyHold hold) {
    {
      std::lock_guard lk(mu_);
      holds_.push_back(std::move(hold));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !holds_.empty(); });
      if (holds_.empty()) return;
      AnyHold hold = std::move(holds_.front());
      holds_.pop_front();
      lk.unlock();
      switch (hold.index()) {
        case 0:
          inside_.leave_shared();
          break;
        case 1:
          inside_.leave_upgradable();
          break;
        case 2:
          inside_.leave_exclusive();
          break;
      }
      hold = AnyHold();  // releases here, on this thread
      lk.lock();
    }
  }

  Inside& inside_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AnyHold> holds_;
  bool stop_ = false;
  std::thread thread_;
};

// One random request with its conversions; returns with no hold, or with the hold handed over.
void random_request(UpgradableRwLock& lock, Inside& in, Rng& rng, Releaser* releaser) {
  switch (rng.next(8)) {
    case 0:
    case 1: {
      SharedGuard g = lock.shared();
      in.enter_shared();
      pause_inside(rng);
      if (releaser != nullptr && rng.next(8) == 0) return releaser->hand_over(std::move(g));
      in.leave_shared();
      break;
    }
    case 2:
      if (std::optional<SharedGuard> g = lock.try_shared()) {
        in.enter_shared();
        in.leave_shared();
      }
      break;
    case 3: {
      UpgradableGuard u = lock.upgradable();
      in.enter_upgradable();
      pause_inside(rng);
      if (rng.next(2) == 0) {
        in.leave_upgradable();
        break;
      }
      std::optional<ExclusiveGuard> x;
      if (rng.next(2) == 0) {
        x = u.try_upgrade();
        if (!x) {
          if (rng.next(2) == 0) {  // keep reading as a plain reader
            ++in.readers;
            --in.upgraders;
            SharedGuard s = std::move(u).downgrade();
            in.check(in.writers == 0);
            in.leave_shared();
          } else {
            in.leave_upgradable();
          }
          break;
        }
      } else {
        x = std::move(u).upgrade();
      }
      --in.upgraders;
      in.enter_exclusive();
      pause_inside(rng);
      if (rng.next(2) == 0) {
        --in.writers;
        in.enter_upgradable();
        UpgradableGuard again = std::move(*x).downgrade_to_upgradable();
        in.leave_upgradable();
      } else {
        if (releaser != nullptr && rng.next(4) == 0) return releaser->hand_over(std::move(*x));
        in.leave_exclusive();
      }
      break;
    }
    case 4:
      if (std::optional<UpgradableGuard> u = lock.try_upgradable()) {
        in.enter_upgradable();
        in.leave_upgradable();
      }
      break;
    case 5:
    case 6: {
      ExclusiveGuard x = lock.exclusive();
      in.enter_exclusive();
      pause_inside(rng);
      if (rng.next(3) == 0) {
        --in.writers;
        in.enter_shared();
        SharedGuard s = std::move(x).downgrade();
        pause_inside(rng);
        in.leave_shared();
      } else {
        in.leave_exclusive();
      }
      break;
    }
    case 7:
      if (std::optional<ExclusiveGuard> x = lock.try_exclusive()) {
        in.enter_exclusive();
        in.leave_exclusive();
      }
      break;
  }
}

TEST(UpgradableRwLockStressTest, EveryRequestMixNeverBreaksTheTableNorLosesAWakeUp) {
  UpgradableRwLock lock;
  Inside inside;
  Watchdog watchdog("rwlock stress");
  {
    Releaser releaser(inside);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        Rng rng{static_cast<std::uint64_t>(t) * 7919 + 1};
        for (int i = 0; i < 3000; ++i) {
          random_request(lock, inside, rng, &releaser);
          watchdog.progress();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(inside.violations.load(), 0);
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_exclusive());
}

// The pattern of an object freed by whoever locks it last: once the holds of the other threads
// are gone, the last holder destroys the lock at once, while those threads may still be inside
// their release calls. Run under AddressSanitizer, any touch of the lock after a release has
// let the next holder in is a use after free.
TEST(UpgradableRwLockStressTest, LockDestroyedRightAfterTheLastReleaseIsNotTouchedAgain) {
  Watchdog watchdog("rwlock destruction");
  for (int round = 0; round < 300; ++round) {
    auto lock = std::make_unique<UpgradableRwLock>();
    Inside inside;
    constexpr int kThreads = 4;
    std::latch at_last_hold(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Rng rng{static_cast<std::uint64_t>(round) * 31 + t};
        for (int i = 0; i < 20; ++i) random_request(*lock, inside, rng, nullptr);
        // The last hold, of each kind in turn; the destroyer waits for its release.
        AnyHold last;
        switch ((round + t) % 3) {
          case 0:
            last = lock->shared();
            break;
          case 1:
            last = lock->upgradable();
            break;
          case 2:
            last = lock->exclusive();
            break;
        }
        at_last_hold.count_down();
        pause_inside(rng);
        last = AnyHold();
      });
    }
    at_last_hold.wait();
    { ExclusiveGuard x = lock->exclusive(); }
    lock.reset();
    watchdog.progress();
    for (auto& t : threads) t.join();
    EXPECT_EQ(inside.violations.load(), 0);
  }
}

TEST(UpgradableRwLockDeathTest, ConversionsOfAnEmptyGuardAreReported) {
  // Threads of earlier tests may still be winding down: re-execute rather than fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)UpgradableGuard().upgrade(), "upgrade\\(\\) of an empty UpgradableGuard");
  EXPECT_DEATH((void)UpgradableGuard().downgrade(), "downgrade\\(\\) of an empty UpgradableGuard");
  EXPECT_DEATH((void)ExclusiveGuard().downgrade(), "downgrade\\(\\) of an empty ExclusiveGuard");
  EXPECT_DEATH((void)ExclusiveGuard().downgrade_to_upgradable(),
               "downgrade_to_upgradable\\(\\) of an empty ExclusiveGuard");
}

}  // namespace
}  // namespace kivo::support
