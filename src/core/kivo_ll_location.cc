// KivoLL: where an inode lies (the walk up its parents to the repository root), the ignore files
// of a parent before a mutation, the repositories' first-lookup times, and the holds of the
// repository's switch gate.
//
// The walk reads one record at a time under its `itable` entry and holds nothing across the next
// read, so a walk that races a rename sees the old or the new parent of each record it reads.

#include <fmt/format.h>

#include <algorithm>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "support/trace.h"

namespace kivo::core {

namespace {

struct Step {
  std::optional<std::uint64_t> parent;
  std::string name;
  std::shared_ptr<const KnownLocation> known;  // the record's place, when still valid
};

// `base` (a directory's repository-relative path) followed by `names`, the nearest last.
std::string path_below(std::string_view base, const std::vector<std::string>& names) {
  std::string path(base);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  return path;
}

// Keeps what the walk from `addr` found on its record, for the walks that pass it later (each
// lookup or mutation below a directory walks up from that directory).
void remember(InodeTable& inodes, std::uint64_t addr, std::uint64_t moves, std::uint64_t reads,
              const RepoLocation& found) {
  auto known = std::make_shared<const KnownLocation>(
      KnownLocation{moves, reads, found.org, found.repo, found.path});
  inodes.with_mut(addr, [&](InodeRecord& r) { r.location = std::move(known); });
}

// Without `with_path`, the path is left empty when the walk finds the place within one step of
// `addr` (a file read asks only for its repository, and its parent nearly always knows its
// place): that walk neither builds the path nor remembers it on `addr`, whose next walk is as
// short. A longer walk builds and remembers it as the full walk does.
Result<RepoLocation, InodeError> walk_up(InodeTable& inodes, std::uint64_t addr,
                                         bool with_path = true) {
  // Read before any record: a place known under this count was found after every move it covers.
  const std::uint64_t moves = inodes.moves();
  std::uint64_t cur = addr;
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < kMaxParentWalkDepth; ++i) {
    std::optional<Step> step = inodes.get(cur, [&](const InodeRecord& r) {
      Step s{r.attr.parent, r.name, nullptr};
      if (r.location && r.location->moves == moves) s.known = r.location;
      return s;
    });
    if (!step) return Err{internal_fault(std::string(kNoRecord))};
    if (step->known) {
      // The full walk would read i records to get here and the known count from here on: the
      // depth limit holds as if it had.
      if (i + step->known->reads > kMaxParentWalkDepth) break;
      if (!with_path && i <= 1) return RepoLocation{step->known->org, step->known->repo, {}};
      RepoLocation found{step->known->org, step->known->repo, path_below(step->known->path, names)};
      if (i > 0) remember(inodes, addr, moves, i + step->known->reads, found);
      return found;
    }
    if (!step->parent) {
      return Err{internal_fault("walk-up reached None parent on repo-interior inode")};
    }
    if (std::optional<std::string> org = inodes.orgs().name_of(*step->parent)) {
      if (!with_path && i <= 1) return RepoLocation{std::move(*org), std::move(step->name), {}};
      RepoLocation found{std::move(*org), std::move(step->name), path_below({}, names)};
      remember(inodes, addr, moves, i + 1, found);
      return found;
    }
    names.push_back(std::move(step->name));
    cur = *step->parent;
  }
  KIVO_ERROR(kTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", trace::field("addr", addr));
  return Err{internal_fault(
      fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", addr))};
}

}  // namespace

Result<RepoLocation, InodeError> KivoLL::resolve_repo_location(std::uint64_t addr) const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoLL::resolve_repo_location",
                               trace::field("addr", addr));
  trace::EnterGuard entered = span.enter();
  return walk_up(inodes(), addr);
}

Result<std::pair<std::string, std::string>, InodeError> KivoLL::resolve_org_repo(
    std::uint64_t addr) const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoLL::resolve_org_repo",
                               trace::field("addr", addr));
  trace::EnterGuard entered = span.enter();
  RepoLocation location = KIVO_TRY(walk_up(inodes(), addr, false));
  return std::pair(std::move(location.org), std::move(location.repo));
}

Result<std::string, InodeError> KivoLL::repo_relative_path(std::uint64_t addr) const {
  RepoLocation location = KIVO_TRY(resolve_repo_location(addr));
  return std::move(location.path);
}

void KivoLL::ensure_parent_ignores(const InodeHandle& parent, std::string_view org,
                                   std::string_view repo, std::string_view parent_path) const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoLL::ensure_parent_ignores",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("parent_path", parent_path));
  trace::EnterGuard entered = span.enter();
  // The backing is copied out of the entry before the tree is listed.
  std::optional<std::optional<protocol::TreeId>> tree =
      inodes().get(parent.ino(), [](const InodeRecord& r) { return r.backing.tree(); });
  if (!tree || !*tree) return;
  // The cached listing is shared, not copied: this runs on every create.
  auto listing = kivo_data()->list_tree_shared(org, repo, **tree);
  if (!listing) return;
  kivo_data()->probe_ignore_files(org, repo, parent_path, (*listing)->entries());
}

WallTime KivoLL::repo_time(std::string_view org, std::string_view repo) const {
  if (auto t = repo_times().get(org, repo)) return *t;
  return std::chrono::system_clock::now();
}

// The shared holds the layer's mutations take on the repository gates (core/repo_gates.h): the
// gate of the repository an inode lies in, checked again for a switch that detached the inode
// meanwhile.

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
