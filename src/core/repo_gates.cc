// RepoGates: one switch gate per repository, made on first use.

#include "core/repo_gates.h"

#include <fmt/format.h>

namespace kivo::core {

std::shared_ptr<support::UpgradableRwLock> RepoGates::of(std::string_view org,
                                                         std::string_view repo) {
  // Keys are org + "/" + repo, so ("a/b", "c") and ("a", "b/c") share one gate; a new gate of rank
  // kRepoGate is made only when the key is absent, and the callback returns the stored gate,
  // ignoring its flag.
  return gates_.insert_if_absent(
      fmt::format("{}/{}", org, repo),
      [] { return std::make_shared<support::UpgradableRwLock>(support::LockRank::kRepoGate); },
      [](const std::shared_ptr<support::UpgradableRwLock>& gate, bool) { return gate; });
}

support::SharedGuard RepoGates::shared(std::string_view org, std::string_view repo) {
  // Each hold looks the gate up again; gates are never removed, so repeated calls for one
  // repository reach the same lock.
  const std::shared_ptr<support::UpgradableRwLock> gate = of(org, repo);
  return gate->shared(gate);
}

support::ExclusiveGuard RepoGates::exclusive(std::string_view org, std::string_view repo) {
  const std::shared_ptr<support::UpgradableRwLock> gate = of(org, repo);
  return gate->exclusive(gate);
}

}  // namespace kivo::core
