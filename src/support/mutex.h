#pragma once
// Mutexes that clang's thread-safety analysis can name (support/thread_annotations.h): thin
// wrappers of std::mutex and std::shared_mutex, which carry no annotations in libstdc++, with
// scoped holds the analysis follows. Made with a LockRank, they check the lock order where that
// check is built in (support/lock_rank.h); otherwise they add nothing at run time.
//
//   support::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   ...
//   support::MutexLock lock(mu_);   // or support::WriterLock / ReaderLock on a SharedMutex
//   cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
//
// A predicate runs with the mutex held but is checked as a function of its own: it says so with
// REQUIRES, as above.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "support/lock_rank.h"
#include "support/thread_annotations.h"

namespace kivo::support {

class CondVar;
class MutexLock;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit Mutex(LockRank rank) : rank_(rank) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    rank_.enter();
    mu_.lock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    rank_.leave();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    rank_.entered();
    return true;
  }

 private:
  friend class MutexLock;
  // The std::mutex to hold, once the order allows it.
  std::mutex& entered() {
    rank_.enter();
    return mu_;
  }

  std::mutex mu_;
  [[no_unique_address]] lock_rank_detail::Rank rank_;
};

// Holds a Mutex for its scope; may let it go and take it again (unlock, lock), and is what
// CondVar waits with.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : rank_(mu.rank_), lock_(mu.entered()) {}
  ~MutexLock() RELEASE() {
    if (!lock_.owns_lock()) return;
    lock_.unlock();
    rank_.leave();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    rank_.enter();
    lock_.lock();
  }
  void unlock() RELEASE() {
    lock_.unlock();
    rank_.leave();
  }

 private:
  friend class CondVar;
  [[no_unique_address]] lock_rank_detail::Rank rank_;  // the mutex's
  std::unique_lock<std::mutex> lock_;
};

// Holds a Mutex for its scope and nothing more: the code of a std::lock_guard, for hot paths
// that neither let go early nor wait (MutexLock pays a std::unique_lock's ownership checks).
class SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexGuard() RELEASE() { mu_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mu_;
};

// std::condition_variable, waiting with a MutexLock.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Pred>
  void wait(MutexLock& lock, Pred pred) {
    cv_.wait(lock.lock_, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock.lock_, d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lock.lock_, d, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(lock.lock_, t);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    return cv_.wait_until(lock.lock_, t, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  explicit SharedMutex(LockRank rank) : rank_(rank) {}
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() {
    rank_.enter();
    mu_.lock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    rank_.leave();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    rank_.entered();
    return true;
  }
  void lock_shared() ACQUIRE_SHARED() {
    rank_.enter();
    mu_.lock_shared();
  }
  void unlock_shared() RELEASE_SHARED() {
    mu_.unlock_shared();
    rank_.leave();
  }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    if (!mu_.try_lock_shared()) return false;
    rank_.entered();
    return true;
  }

 private:
  std::shared_mutex mu_;
  [[no_unique_address]] lock_rank_detail::Rank rank_;
};

// Holds M (SharedMutex, ReadMostlyLock) exclusively for its scope; may let it go and take it
// again.
template <class M>
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  M& mu_;
  bool held_ = true;
};

// Holds M (SharedMutex, ReadMostlyLock) shared for its scope; may let it go and take it again.
template <class M>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void lock() ACQUIRE_SHARED() {
    mu_.lock_shared();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock_shared();
    held_ = false;
  }

 private:
  M& mu_;
  bool held_ = true;
};

#if !KIVO_LOCK_RANKS
// Without the check a rank takes no room.
static_assert(sizeof(Mutex) == sizeof(std::mutex));
static_assert(sizeof(MutexLock) == sizeof(std::unique_lock<std::mutex>));
static_assert(sizeof(SharedMutex) == sizeof(std::shared_mutex));
#endif

}  // namespace kivo::support
