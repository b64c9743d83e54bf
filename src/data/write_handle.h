#pragma once
// The WriteState of one opened repository and the lock around it.
//
// WriteState says which change the repository follows, whether that change takes the
// repository's writes, and which commit the mount stands on. It sits behind an UpgradableRwLock in
// a WriteStateLock that RepoState shares: readers of the followed commit take short shared holds,
// every mutation takes the one upgradable hold (KivoData::writeable) and keeps it through its
// fork, operation and snapshot, and a change switch takes the exclusive hold.
//
// Every guard owns a counted reference to its WriteStateLock, so a hold outlives the RepoState
// and the map entry it came from. Guards are movable and may be released on any thread. Holds
// are not reentrant: never ask for a second hold while holding one, and never wait for work that
// takes any hold on this lock while you hold one (see support/rwlock.h).

#include <memory>
#include <utility>

#include "protocol/ids.h"
#include "support/rwlock.h"

namespace kivo::data {

struct WriteState {
  // Set when change_id is a change that takes the repository's writes.
  bool writable = false;
  // The change the repository follows: at creation the change its revision resolved to, after a
  // fork the forked change.
  protocol::ChangeId change_id;
  // The commit the mount stands on: at creation the resolved commit, after a fork the new
  // change's commit, after every snapshot the snapshot's commit.
  protocol::CommitId commit;
};

class WriteStateLock;
class WriteStateUpgradableGuard;
class WriteStateWriteGuard;

namespace write_state_detail {

// A hold of some kind plus access to the state it guards; empty after release or a move.
template <class Guard, class State>
class Hold {
 public:
  Hold() = default;
  Hold(Hold&&) noexcept = default;
  Hold& operator=(Hold&&) noexcept = default;

  bool owns() const { return guard_.owns(); }
  explicit operator bool() const { return owns(); }
  // Only while the guard holds the lock.
  State& operator*() const { return *state_; }
  State* operator->() const { return state_; }
  void release() {
    guard_.release();
    state_ = nullptr;
  }

 protected:
  friend class kivo::data::WriteStateLock;
  friend class kivo::data::WriteStateUpgradableGuard;
  friend class kivo::data::WriteStateWriteGuard;
  Hold(Guard guard, State* state) : guard_(std::move(guard)), state_(state) {}

  Guard guard_;
  State* state_ = nullptr;
};

}  // namespace write_state_detail

// A shared hold: reads the state alongside other readers and the upgradable holder.
class WriteStateReadGuard
    : public write_state_detail::Hold<support::SharedGuard, const WriteState> {
  using Hold::Hold;
  friend class WriteStateLock;
  friend class WriteStateUpgradableGuard;
  friend class WriteStateWriteGuard;

 public:
  WriteStateReadGuard() = default;
};

// The one upgradable hold: reads alongside shared holders, keeps other mutations out.
class WriteStateUpgradableGuard
    : public write_state_detail::Hold<support::UpgradableGuard, const WriteState> {
  using Hold::Hold;
  friend class WriteStateLock;
  friend class WriteStateWriteGuard;

 public:
  WriteStateUpgradableGuard() = default;
  // Waits for the shared holders to leave; new ones queue meanwhile. Consumes the guard.
  WriteStateWriteGuard upgrade() &&;
  // Lets the next mutation in while this one keeps reading. Consumes the guard.
  WriteStateReadGuard downgrade() &&;
};

// The exclusive hold: the only one that may change the state.
class WriteStateWriteGuard : public write_state_detail::Hold<support::ExclusiveGuard, WriteState> {
  using Hold::Hold;
  friend class WriteStateLock;
  friend class WriteStateUpgradableGuard;

 public:
  WriteStateWriteGuard() = default;
  // Both let queued readers in at once, with no moment for another writer. Consume the guard.
  WriteStateUpgradableGuard downgrade_to_upgradable() &&;
  WriteStateReadGuard downgrade() &&;
};

class WriteStateLock : public std::enable_shared_from_this<WriteStateLock> {
 public:
  // Shared by RepoState; make it with std::make_shared so that guards can own a reference.
  explicit WriteStateLock(WriteState initial) : state_(initial) {}
  WriteStateLock(const WriteStateLock&) = delete;
  WriteStateLock& operator=(const WriteStateLock&) = delete;

  // Each waits (blocking the thread) until the hold can be granted, in arrival order.
  WriteStateReadGuard read() {
    return WriteStateReadGuard(lock_.shared(shared_from_this()), &state_);
  }
  WriteStateUpgradableGuard upgradable() {
    return WriteStateUpgradableGuard(lock_.upgradable(shared_from_this()), &state_);
  }
  WriteStateWriteGuard write() {
    return WriteStateWriteGuard(lock_.exclusive(shared_from_this()), &state_);
  }

  // A copy of the state under a short shared hold.
  WriteState snapshot() { return *read(); }

  // Requests waiting now; for tests.
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  support::UpgradableRwLock lock_;
  WriteState state_;  // guarded by lock_
};

inline WriteStateWriteGuard WriteStateUpgradableGuard::upgrade() && {
  WriteState* state = const_cast<WriteState*>(std::exchange(state_, nullptr));
  return WriteStateWriteGuard(std::move(guard_).upgrade(), state);
}

inline WriteStateReadGuard WriteStateUpgradableGuard::downgrade() && {
  return WriteStateReadGuard(std::move(guard_).downgrade(), std::exchange(state_, nullptr));
}

inline WriteStateUpgradableGuard WriteStateWriteGuard::downgrade_to_upgradable() && {
  return WriteStateUpgradableGuard(std::move(guard_).downgrade_to_upgradable(),
                                   std::exchange(state_, nullptr));
}

inline WriteStateReadGuard WriteStateWriteGuard::downgrade() && {
  return WriteStateReadGuard(std::move(guard_).downgrade(), std::exchange(state_, nullptr));
}

}  // namespace kivo::data
