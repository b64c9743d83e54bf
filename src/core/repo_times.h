#pragma once
// RepoTimes: the time of the first lookup of each repository root, which the root reports as its
// times for the instance's life.

#include <optional>
#include <string>
#include <string_view>

#include "core/inode.h"
#include "data/kv_cache.h"
#include "support/lock_rank.h"
#include "support/sharded_map.h"
#include "support/text.h"

namespace kivo::core {

class RepoTimes {
 public:
  RepoTimes() = default;
  RepoTimes(const RepoTimes&) = delete;
  RepoTimes& operator=(const RepoTimes&) = delete;

  // Notes `now` for org/repo unless a time is noted already; only inserted, never changed.
  void note(std::string_view org, std::string_view repo, WallTime now) {
    // Every walk through the repository passes here and the time is nearly always noted: a
    // shared look first keeps those walks off the shard's exclusive lock.
    if (std::string key = support::slash_joined(org, repo); !times_.contains(key)) {
      (void)times_.insert_if_absent(std::move(key), [&] { return now; });
    }
  }
  // The time noted for org/repo; none before its first lookup.
  std::optional<WallTime> get(std::string_view org, std::string_view repo) const {
    return times_.get_cloned(support::slash_joined(org, repo));
  }

 private:
  using Times = support::ShardedMap<std::string, WallTime, data::KeyedStringHash>;
  // organisation + "/" + repository to the time; each entry a leaf of the lock order.
  Times times_{support::LockRank::kRepoTimes, Times::kDefaultShards, data::KeyedStringHash()};
};

}  // namespace kivo::core
