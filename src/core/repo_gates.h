#pragma once
// RepoGates: the per-repository gates between content mutations and change switches.

#include <memory>
#include <string>
#include <string_view>

#include "data/kv_cache.h"
#include "support/rwlock.h"
#include "support/sharded_map.h"

namespace kivo::core {

// The per-repository gate between the mutations of a repository's content and its change
// switches. write, truncate, replace_content, setattr, create, symlink, unlink, rmdir and rename
// hold the gate of their repository shared for their whole run; new_change and edit_change hold
// it exclusively across their flush of the repository's buffered writes, the switch on the
// service and the reset, so nothing can be acknowledged between that flush and the reset, which
// would drop it unsent. A mutation that waited for a switch finds its inode stale and fails as
// such.
//
// Holds are taken with no other lock or hold of this layer, KivoData or the write-ahead log held,
// and are not reentrant (the lock is fair: a shared request queues behind a waiting switch). No
// holder waits for work that takes a gate: flushes (the sweeper's, rename's, a switch's own, the
// release path's) never take one.
class RepoGates {
 public:
  // The gate of (org, repo), made on first use; gates are never removed.
  std::shared_ptr<support::UpgradableRwLock> of(std::string_view org, std::string_view repo);
  // A mutation's hold on the gate of (org, repo), for its whole run.
  support::SharedGuard shared(std::string_view org, std::string_view repo);
  // A switch's hold (or a hand-over of content that no write may race), closing the gate to
  // every mutation of the repository until it is given up.
  support::ExclusiveGuard exclusive(std::string_view org, std::string_view repo);

 private:
  support::ShardedMap<std::string, std::shared_ptr<support::UpgradableRwLock>,
                      data::KeyedStringHash>
      gates_{16, data::KeyedStringHash()};  // organisation + "/" + repository; only inserted
};

}  // namespace kivo::core
