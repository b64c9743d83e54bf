#pragma once
// RepoWriter: the one way the inode layer changes a repository on the service.
//
// Every change takes the same steps, in this order:
//   1. the repository's upgradable WriteState hold (KivoData::writeable), held to the end;
//   2. `admit`, which may refuse under the hold before anything is forked or sent (a flush checks
//      that the change it wrote for is still followed, and reads its paths there);
//   3. the writable change, forked on first use (WriteHandle::get_or_fork);
//   4. `send`, which applies the operations and snapshots, giving the new root tree and the
//      changes it made as tree changes;
//   5. the conflict table follows those changes, as the service's did (a path written, created,
//      linked or deleted loses its conflict, a moved path takes it along, a mode keeps it);
//   6. `rewrite`, which points the directories' object ids at the new tree (the inode layer's
//      PathOids, core/path_oids.h, through KivoLL::update_path_oids or the locator's `repoint`).
// The hold is given up when `change` returns: a later change or flush of the repository waits for
// it, so its newer trees are never replaced by this one's older tree.
//
// The repository's switch gate (RepoGates) is not taken here: the operations that take it hold it
// for their whole run, around this.
//
// A change of names in one directory decides its paths where the directory lies before it takes
// the hold; `change_at` reads that place again under the hold (or the repository's gate), and
// makes the whole attempt again from where the directory lies when an ancestor moved meanwhile.
//
// One writer serves an inode layer (KivoLLState::writer): every mutation and both flushes change
// the service through it, and it keeps what their rewrites share, the ids of the trees they
// derived.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/vcs_client.h"
#include "core/file_locator.h"
#include "data/kivo_data.h"
#include "data/tree_edit.h"
#include "data/types.h"
#include "data/write_handle.h"
#include "support/result.h"

namespace kivo::core {

class RepoWriter {
 public:
  // What `send` did: the snapshot's root tree and the changes its operations made, in order.
  struct Sent {
    protocol::TreeId tree;
    std::vector<data::TreeChange> changes;
  };

  explicit RepoWriter(data::KivoData& data) : data_(data) {}
  RepoWriter(const RepoWriter&) = delete;
  RepoWriter& operator=(const RepoWriter&) = delete;

  // Trees whose cached listings a rewrite derived: known to be their trees' entries in object
  // order, so the next change edits them without checking them against their ids.
  data::DerivedTreeIds& derived_trees() { return derived_trees_; }

  // What an operation that snapshots by itself sent: its tree, and the change it made.
  template <class E>
  static support::Result<Sent, data::InodeError> sent(support::Result<protocol::TreeId, E> tree,
                                                      data::TreeChange change) {
    if (!tree.ok()) return support::Err{data::InodeError(std::move(tree).error())};
    return Sent{std::move(tree).value(), {std::move(change)}};
  }

  // `admit(const data::WriteState&) -> Result<void, InodeError>`,
  // `send(data::WriteHandle&) -> Result<Sent, InodeError>`,
  // `rewrite(const protocol::TreeId&, std::span<const data::TreeChange>) -> Result<T, InodeError>`.
  // The first failure ends the change and is its result.
  template <class Admit, class Send, class Rewrite>
  auto change(std::string_view org, std::string_view repo, Admit&& admit, Send&& send,
              Rewrite&& rewrite) const -> std::invoke_result_t<Rewrite&, const protocol::TreeId&,
                                                               std::span<const data::TreeChange>> {
    auto held = data_.writeable(org, repo);
    if (!held.ok()) return support::Err{data::InodeError(std::move(held).error())};
    data::WriteAccess access = std::move(held).value();
    if (auto admitted = admit(static_cast<const data::WriteState&>(*access.guard));
        !admitted.ok()) {
      return support::Err{std::move(admitted).error()};
    }
    return change_held(org, repo, std::move(access), std::forward<Send>(send),
                       std::forward<Rewrite>(rewrite));
  }

  // Steps 3 to 6 of a change under the hold `access` that the caller took with `hold` and
  // decided under, whether anything goes to the service at all.
  template <class Send, class Rewrite>
  auto change_held(std::string_view org, std::string_view repo, data::WriteAccess access,
                   Send&& send, Rewrite&& rewrite) const
      -> std::invoke_result_t<Rewrite&, const protocol::TreeId&,
                              std::span<const data::TreeChange>> {
    auto forked = data::WriteHandle::get_or_fork(std::move(access.client), std::move(access.guard));
    if (!forked.ok()) return support::Err{data::InodeError(std::move(forked).error())};
    data::WriteHandle handle = std::move(forked).value();
    auto sent = send(handle);
    settle(org, repo, handle, sent.ok() ? &sent->tree : nullptr);
    if (!sent.ok()) return support::Err{std::move(sent).error()};
    follow_conflicts(org, repo, sent->changes);
    return rewrite(sent->tree, std::span<const data::TreeChange>(sent->changes));
  }

  // What brings the view of names in line with the change once a request on them that failed
  // was found applied later: given the repository, the handle (still holding the hold) and the
  // change's root tree when the change just snapshotted it (none: it snapshots itself).
  using Settle =
      std::function<void(std::string_view org, std::string_view repo, data::WriteHandle& handle,
                         const protocol::TreeId* tree, std::vector<std::string> names)>;
  void on_settled(Settle settle) { settle_ = std::move(settle); }

  // The repository's hold alone, for a change that stays in this instance (a directory only the
  // heap holds, moved) but must not fall between another change's reading of its paths and its
  // rewrite of the object ids. Fails as `change` would on a read-only instance.
  support::Result<data::WriteAccess, data::InodeError> hold(std::string_view org,
                                                            std::string_view repo) const {
    auto held = data_.writeable(org, repo);
    if (!held.ok()) return support::Err{data::InodeError(std::move(held).error())};
    return std::move(held).value();
  }

  // The same with nothing to check under the hold.
  template <class Send, class Rewrite>
  auto change(std::string_view org, std::string_view repo, Send&& send, Rewrite&& rewrite) const {
    return change(
        org, repo,
        [](const data::WriteState&) { return support::Result<void, data::InodeError>(); },
        std::forward<Send>(send), std::forward<Rewrite>(rewrite));
  }

  // How many attempts change_at makes. Each one made again follows a move of the directory or an
  // ancestor that ended while it waited: only a directory moved without pause, for as long as
  // this many attempts take, uses them all.
  static constexpr int kMaxAttempts = 1000;

  // One attempt of change_at: the directory whose names it changes, read through `files`.
  class At {
   public:
    // Refused, and the attempt made again, when the directory lies elsewhere than `read` (the
    // place the attempt decided at) now. Called under the repository's gate or hold, which a
    // move of a directory waits for.
    support::Result<void, data::InodeError> still(const RepoLocation& read) {
      const RepoLocation now = KIVO_TRY(files_.where(dir_));
      if (now.path == read.path) return {};
      moved_ = true;
      return support::Err{data::InodeError(data::InodeError::PathNotFound{dir_, std::string()})};
    }

    // A change of org/repo as `change` makes it, decided at `read`, whose admit step refuses as
    // `still` does, and as Stale when the directory was detached meanwhile: rmdir detaches it
    // under the same hold, and a name sent below it would make it again on the service. Every
    // move of a directory takes that hold, so a place admitted stays until the change's rewrite.
    template <class Send, class Rewrite>
    auto change(const RepoLocation& read, Send&& send, Rewrite&& rewrite) {
      return writer_.change(
          read.org, read.repo,
          [&](const data::WriteState&) -> support::Result<void, data::InodeError> {
            if (files_.detached(dir_)) return support::Err{data::InodeError::Stale{dir_}};
            return still(read);
          },
          std::forward<Send>(send), std::forward<Rewrite>(rewrite));
    }

   private:
    friend class RepoWriter;
    At(const RepoWriter& writer, const FileLocator& files, std::uint64_t dir)
        : writer_(writer), files_(files), dir_(dir) {}

    const RepoWriter& writer_;
    const FileLocator& files_;
    std::uint64_t dir_;
    bool moved_ = false;
  };

  // Runs `attempt(At&) -> Result<T, InodeError>`, which reads where the directory `dir` lies and
  // changes names in it through the At, again from where the directory lies for as long as it
  // ends finding it moved (the paths it would have sent name where the directory was). After
  // kMaxAttempts such attempts it fails as an internal fault that says so.
  template <class Attempt>
  auto change_at(const FileLocator& files, std::uint64_t dir, Attempt&& attempt) const
      -> std::invoke_result_t<Attempt&, At&> {
    for (int attempts = 0; attempts < kMaxAttempts; ++attempts) {
      At at(*this, files, dir);
      auto result = attempt(at);
      if (!at.moved_) return result;
    }
    return support::Err{moved_too_often(dir)};
  }

 private:
  // Step 5; under the hold, so no switch replaces the table meanwhile.
  void follow_conflicts(std::string_view org, std::string_view repo,
                        std::span<const data::TreeChange> changes) const;
  // What change_at ends with when the directory moved at every attempt.
  static data::InodeError moved_too_often(std::uint64_t dir);

  // After a change's send, under its hold: the names its client found settled, to settle_.
  void settle(std::string_view org, std::string_view repo, data::WriteHandle& handle,
              const protocol::TreeId* tree) const {
    if (!settle_) return;
    std::vector<std::string> names = handle.client()->take_settled();
    if (!names.empty()) settle_(org, repo, handle, tree, std::move(names));
  }

  data::KivoData& data_;
  data::DerivedTreeIds derived_trees_;
  Settle settle_;
};

}  // namespace kivo::core
