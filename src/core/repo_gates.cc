// RepoGates, and the shared holds the inode layer's mutations take on them: the gate of the
// repository an inode lies in, checked again for a switch that detached the inode meanwhile.

#include "core/repo_gates.h"

#include <fmt/format.h>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"

namespace kivo::core {

std::shared_ptr<support::UpgradableRwLock> RepoGates::of(std::string_view org,
                                                         std::string_view repo) {
  return gates_.insert_if_absent(
      fmt::format("{}/{}", org, repo),
      [] { return std::make_shared<support::UpgradableRwLock>(support::LockRank::kRepoGate); },
      [](const std::shared_ptr<support::UpgradableRwLock>& gate, bool) { return gate; });
}

support::SharedGuard RepoGates::shared(std::string_view org, std::string_view repo) {
  const std::shared_ptr<support::UpgradableRwLock> gate = of(org, repo);
  return gate->shared(gate);
}

support::ExclusiveGuard RepoGates::exclusive(std::string_view org, std::string_view repo) {
  const std::shared_ptr<support::UpgradableRwLock> gate = of(org, repo);
  return gate->exclusive(gate);
}

Result<support::SharedGuard, InodeError> KivoLL::hold_repo_gate(std::uint64_t n) const {
  return KIVO_TRY(hold_repo(n)).gate;
}

Result<support::SharedGuard, InodeError> KivoLL::hold_repo_gate(std::uint64_t n,
                                                                const RepoLocation& where) const {
  KIVO_TRY(check_not_stale(n));
  return hold_gate_of(n, where.org, where.repo);
}

Result<KivoLL::HeldRepo, InodeError> KivoLL::hold_repo(std::uint64_t n) const {
  KIVO_TRY(check_not_stale(n));
  auto [org, repo] = KIVO_TRY(resolve_org_repo(n));
  support::SharedGuard held = KIVO_TRY(hold_gate_of(n, org, repo));
  return HeldRepo{std::move(held), std::move(org), std::move(repo)};
}

Result<support::SharedGuard, InodeError> KivoLL::hold_gate_of(std::uint64_t n, std::string_view org,
                                                              std::string_view repo) const {
  support::SharedGuard held = repo_gates().shared(org, repo);
  // A switch that held the gate meanwhile has detached n, unless n is the repository root.
  KIVO_TRY(check_not_stale(n));
  return held;
}

}  // namespace kivo::core
