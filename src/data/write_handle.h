#pragma once
// The WriteState of one opened repository and the lock around it.
//
// WriteState says which change the repository follows, whether that change takes the
// repository's writes, and which commit the mount stands on. It sits behind an UpgradableRwLock in
// a WriteStateLock that RepoState shares: readers of the followed commit take short shared holds,
// every mutation takes the one upgradable hold (KivoData::writeable) and keeps it through its
// fork, operation and snapshot, taking the exclusive hold only for the moment of writing the
// state (so no reader waits for a fork on the service), and a change switch takes the exclusive
// hold.
//
// Every guard owns a counted reference to its WriteStateLock, so a hold outlives the RepoState
// and the map entry it came from. Guards are movable and may be released on any thread. Holds
// are not reentrant: never ask for a second hold while holding one, and never wait for work that
// takes any hold on this lock while you hold one (see support/rwlock.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/retry.h"
#include "data/errors.h"
#include "data/types.h"
#include "protocol/ids.h"
#include "protocol/messages.h"
#include "protocol/repo_target.h"
#include "support/result.h"
#include "support/rwlock.h"

namespace kivo::client {
class VcsClient;
}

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
  // How often the repository was switched to another change (edit_change, fork_from_rev); a fork
  // of the followed change is no switch. Lets a flush that waited for the hold tell the two apart.
  std::uint64_t switches = 0;
  // The change the repository followed when its first mutation forked change_id from it; none
  // at creation and after a switch. A switch that names it means the fork, which holds the writes.
  std::optional<protocol::ChangeId> forked_from;
};

class WriteStateLock;
class WriteStateUpgradableGuard;
class WriteStateWriteGuard;

namespace write_state_detail {

using Clock = std::chrono::steady_clock;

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
  // When the hold was asked for, before any wait for it; kept through upgrades and downgrades.
  Clock::time_point asked_at() const { return asked_at_; }

 protected:
  friend class kivo::data::WriteStateLock;
  friend class kivo::data::WriteStateUpgradableGuard;
  friend class kivo::data::WriteStateWriteGuard;
  Hold(Guard guard, State* state, Clock::time_point asked_at)
      : guard_(std::move(guard)), state_(state), asked_at_(asked_at) {}

  Guard guard_;
  State* state_ = nullptr;
  Clock::time_point asked_at_{};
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
    const auto asked = write_state_detail::Clock::now();
    return WriteStateReadGuard(lock_.shared(shared_from_this()), &state_, asked);
  }
  WriteStateUpgradableGuard upgradable() {
    const auto asked = write_state_detail::Clock::now();
    return WriteStateUpgradableGuard(lock_.upgradable(shared_from_this()), &state_, asked);
  }
  WriteStateWriteGuard write() {
    const auto asked = write_state_detail::Clock::now();
    return WriteStateWriteGuard(lock_.exclusive(shared_from_this()), &state_, asked);
  }

  // A copy of the state under a short shared hold.
  WriteState snapshot() { return *read(); }

  // Requests waiting now; for tests.
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  support::UpgradableRwLock lock_{support::LockRank::kWriteState};
  WriteState state_ GUARDED_BY(lock_);  // reached only through the guards above
};

inline WriteStateWriteGuard WriteStateUpgradableGuard::upgrade() && {
  WriteState* state = const_cast<WriteState*>(std::exchange(state_, nullptr));
  return WriteStateWriteGuard(std::move(guard_).upgrade(), state, asked_at_);
}

inline WriteStateReadGuard WriteStateUpgradableGuard::downgrade() && {
  return WriteStateReadGuard(std::move(guard_).downgrade(), std::exchange(state_, nullptr),
                             asked_at_);
}

inline WriteStateUpgradableGuard WriteStateWriteGuard::downgrade_to_upgradable() && {
  return WriteStateUpgradableGuard(std::move(guard_).downgrade_to_upgradable(),
                                   std::exchange(state_, nullptr), asked_at_);
}

inline WriteStateReadGuard WriteStateWriteGuard::downgrade() && {
  return WriteStateReadGuard(std::move(guard_).downgrade(), std::exchange(state_, nullptr),
                             asked_at_);
}

// The handle of one mutating operation on one repository: the repository's client, the one
// upgradable hold on its WriteState (from KivoData::writeable) and the writable change the
// operation writes into. Every change of the client's last_op_id made here happens under that
// hold, so the operation and its snapshot run together: the snapshot carries the id the
// operation's reply left, and no other mutation of the repository interleaves. Dropping the handle
// releases the hold and the client reference.
//
// Each operation sends one ApplyOps with exactly its one operation and then snapshots the change
// (nothing is snapshotted after a failed operation); each returns the new commit's root tree.
// `apply` sends several operations in one ApplyOps and leaves the snapshot to the caller. None
// retries beyond the client's own retries, none logs. The service calls of one handle, its fork
// included and `apply` excepted, run as one operation that began when the hold was asked for
// (client::OperationStart; an operation already running on the thread, such as a method call,
// began earlier and counts instead): an operation queued behind others on a service that makes no
// progress settles within one budget of its start, instead of adding a budget per call to its
// wait, while one queued behind calls that succeed keeps its budget.
class WriteHandle {
 public:
  // Takes the client and the guard that KivoData::writeable returned. Reuses the followed change
  // when it is writable (nothing is sent); otherwise forks a change from the commit the mount
  // stands on and records it as writable under a brief exclusive hold. The fork is sent under the
  // upgradable hold, so readers of the WriteState (the current-change queries) are not held up by
  // a fork that retries. An empty guard is the internal fault "guard missing". A failed fork
  // leaves the WriteState as it was.
  static support::Result<WriteHandle, DataError> get_or_fork(
      std::shared_ptr<client::VcsClient> client, WriteStateUpgradableGuard guard);

  // Creates a change from `rev` (sent under the upgradable hold, like the fork), records it under
  // the exclusive hold as the writable change followed from now on, sets last_op_id from it and
  // releases the hold. Returns its id.
  static support::Result<protocol::ChangeId, DataError> fork_from_rev(
      std::shared_ptr<client::VcsClient> client, WriteStateUpgradableGuard guard,
      const protocol::RepoTarget& rev);

  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&&) noexcept = default;

  // Snapshots the change with `message`, records the new commit in the WriteState (under a brief
  // exclusive hold) and returns that commit's root tree.
  support::Result<protocol::TreeId, DataError> snapshot(std::string_view message);

  // The operations; paths are repository-relative.
  // A file holding `content` (empty unless given).
  support::Result<protocol::TreeId, DataError> create_file(
      std::string_view path, std::uint32_t mode, std::span<const std::uint8_t> content = {});
  support::Result<protocol::TreeId, DataError> modify_file(std::string_view path,
                                                           std::span<const std::uint8_t> content);
  // Never recursive: a directory is removed only when the service finds it empty. `was`, the
  // entry deleted when the caller knows it: a file or link is put back when the snapshot fails.
  support::Result<protocol::TreeId, DataError> delete_path(std::string_view path,
                                                           const DirEntry* was = nullptr);
  // `replaced`, the entry at `to` that the move replaces, when there is one: put back with the
  // move taken back when the snapshot fails.
  support::Result<protocol::TreeId, DataError> move_path(std::string_view from, std::string_view to,
                                                         const DirEntry* replaced = nullptr);
  support::Result<protocol::TreeId, DataError> set_symlink(std::string_view path,
                                                           std::string_view target);
  support::Result<protocol::TreeId, DataError> set_mode(std::string_view path, std::uint32_t mode);
  // `ops` in one ApplyOps, which the service applies whole or not at all, and no snapshot: the
  // caller snapshots once after all its requests (a failure after some of them leaves what they
  // did in the change until it is snapshotted or taken back). A failure is reported under
  // {op, resource}. The request retries as the client's calls do, on a budget of its own.
  support::Result<void, DataError> apply(const std::vector<protocol::Op>& ops, std::string_view op,
                                         std::string resource);

  const protocol::ChangeId& change_id() const { return change_id_; }
  const std::shared_ptr<client::VcsClient>& client() const { return client_; }
  // The WriteState as this operation sees it; only while the hold is kept.
  const WriteState& state() const { return *guard_; }

 private:
  WriteHandle(std::shared_ptr<client::VcsClient> client, WriteStateUpgradableGuard guard,
              protocol::ChangeId change_id, client::MonoTime asked_at)
      : client_(std::move(client)),
        guard_(std::move(guard)),
        change_id_(change_id),
        asked_at_(asked_at) {}

  // Sends the operation with `apply()` and snapshots with `message` when it succeeded; otherwise
  // its error under {op, resource}. A snapshot that fails leaves the operation in the change: the
  // error says it may still take effect, and `made` (a name the operation made) explains a later
  // refusal of that name.
  template <class Apply>
  support::Result<protocol::TreeId, DataError> finish(Apply&& apply, std::string_view op,
                                                      std::string resource,
                                                      std::string_view message,
                                                      std::optional<protocol::Op> made = {});

  // The operation that makes the file or link `was` again at `path`; none for a directory, or a
  // link whose target cannot be read.
  std::optional<protocol::Op> remade(std::string_view path, const DirEntry& was) const;

  std::shared_ptr<client::VcsClient> client_;
  WriteStateUpgradableGuard guard_;  // empty only while snapshot holds it exclusively
  protocol::ChangeId change_id_;
  // When the hold was asked for: the start of the operation this handle's calls make.
  client::MonoTime asked_at_;
};

}  // namespace kivo::data
