#pragma once
// What the source files of KivoLL share; not for other users.

#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/inode.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_common.h"
#include "core/kivo_ll_state.h"
#include "data/config.h"
#include "data/errors.h"
#include "support/overload.h"
#include "support/result.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::core::kivo_ll_detail {

// Whether `name` can be one entry of a directory: not empty, not "." or "..", and without "/"
// or NUL. Repository names that come from the service are checked with it before they become
// entries, since a path layer would read any other as a step elsewhere.
inline bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The repository path of `name` in a directory at `parent_path` (the name alone at the root).
inline std::string child_path(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty()) return std::string(name);
  return support::slash_joined(parent_path, name);
}

// A record of a new child of `parent` made at `time`: owner from the configuration, the other
// attributes and the backing left for the caller.
inline InodeRecord new_record(std::uint64_t ino, std::uint64_t parent, std::string name,
                              WallTime time, const data::FsConfig& config) {
  InodeRecord r;
  r.attr.parent = parent;
  r.attr.crtime = time;
  r.attr.mtime = time;
  r.attr.ino = ino;
  r.attr.uid = config.uid;
  r.attr.gid = config.gid;
  r.name = std::move(name);
  return r;
}

// The target of the first configured repository named `repo` in the first configured
// organisation named `org`; none when there is no such entry or it names no target.
inline std::optional<protocol::RepoTarget> configured_target(const data::FsConfig& config,
                                                             std::string_view org,
                                                             std::string_view repo) {
  for (const data::OrgConfig& o : config.orgs) {
    if (o.name != org) continue;
    for (const data::RepoConfig& r : o.repos) {
      if (r.name == repo) return r.target;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// `result` unchanged, its error (if any) logged at debug level first.
template <class T>
support::Result<T, data::InodeError> log_error(support::Result<T, data::InodeError> result) {
  if (!result.ok()) KIVO_DEBUG(kTarget, "", support::trace::field_debug("error", result.error()));
  return result;
}

// A data-layer result as an inode-layer one.
template <class T>
support::Result<T, data::InodeError> from_data(support::Result<T, data::DataError> result) {
  if (!result.ok()) return support::Err{data::InodeError(std::move(result).error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// A write-ahead log failure as an inode-layer error: the backend's own error, or the fault.
inline data::InodeError from_wal(data::WalError e) {
  return std::visit(
      support::Overload{[](data::WalError::Backend& b) { return std::move(b.error); },
                        [](data::Fault& f) { return data::InodeError(std::move(f)); }},
      e.v);
}

template <class T>
support::Result<T, data::InodeError> from_wal(support::Result<T, data::WalError> r) {
  if (!r.ok()) return support::Err{from_wal(std::move(r).error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// The entry for `name` in the stored tree of `parent`; none when it lists no such name or the
// parent's backing holds no tree. The caller's handle keeps the parent's record, so a missing one
// is an internal fault (core/kivo_ll_mutate.cc, as the next one).
support::Result<std::optional<data::DirEntry>, data::InodeError> listed_in_tree(
    const InodeTable& inodes, data::KivoData& data, std::uint64_t parent,
    const RepoLocation& location, std::string_view name);

// Adds `node` under `name` in `dir`; a failure is logged with `message` and the operation goes on
// (the node is then reachable only through the records that hold it).
void add_logged(EphemeralNode& dir, std::string_view name, NodeRef node, std::string_view message);

}  // namespace kivo::core::kivo_ll_detail

namespace kivo::core {

// The state's parts, as KivoLL's operations reach them.
inline InodeTable& KivoLL::inodes() const { return state_->inodes; }
inline Bindings& KivoLL::names() const { return state_->bindings; }
inline HeapTree& KivoLL::heap_tree() const { return state_->heap_tree; }
inline RepoWriter& KivoLL::writer() const { return state_->writer; }
inline PathOids& KivoLL::path_oids() const { return state_->path_oids; }
inline StoredFlush& KivoLL::stored_flush() const { return state_->flush; }
inline RepoGates& KivoLL::repo_gates() const { return state_->repo_gates; }
inline RepoTimes& KivoLL::repo_times() const { return state_->repo_times; }
inline WalSlot& KivoLL::file_wal() const { return state_->file_wal; }
inline const data::FsConfig& KivoLL::config() const { return state_->config; }
inline const std::shared_ptr<data::KivoData>& KivoLL::kivo_data() const { return state_->data; }
inline const std::shared_ptr<data::Prefetcher>& KivoLL::prefetcher() const {
  return state_->prefetcher;
}
inline const std::shared_ptr<const Invalidator>& KivoLL::invalidator() const {
  return state_->invalidator;
}
inline const std::shared_ptr<data::cache::ConflictCache>& KivoLL::conflict_cache() const {
  return state_->conflict_cache;
}
inline std::uint64_t KivoLL::next_fh() const { return state_->next_fh.fetch_add(1); }
inline std::atomic<std::uint64_t>& KivoLL::reset_count() const { return state_->repo_resets; }
inline void KivoLL::test_point(TestPoint point, std::uint64_t ino, std::string_view name) const {
  if (state_->test_point) state_->test_point(point, ino, name);
}
inline InodeHandle KivoLL::handle_of(std::uint64_t n) const {
  return InodeHandle::from_weak(n, state_);
}
inline InodeHandle KivoLL::counted_handle(std::uint64_t n) const {
  return InodeHandle(state_, n, true);
}

template <class Attempt>
auto KivoLL::change_in(std::uint64_t dir, Attempt&& attempt) const {
  return state_->writer.change_at(state_->locator, dir, std::forward<Attempt>(attempt));
}

// The names every source file of KivoLL uses, declared once for all of them.
namespace trace = support::trace;
using kivo_ll_detail::add_logged;
using kivo_ll_detail::child_path;
using kivo_ll_detail::from_data;
using kivo_ll_detail::from_wal;
using kivo_ll_detail::internal_fault;
using kivo_ll_detail::kNoRecord;
using kivo_ll_detail::kTarget;
using kivo_ll_detail::listed_in_tree;
using kivo_ll_detail::log_error;
using kivo_ll_detail::new_record;
using support::Err;
using support::Result;

}  // namespace kivo::core
