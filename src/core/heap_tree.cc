#include "core/heap_tree.h"

#include <optional>

#include "protocol/modes.h"
#include "support/trace.h"

namespace kivo::core {

namespace {
// The walk is the inode layer's: its events go out under the layer's target.
constexpr std::string_view kHeapTarget = "kivo_core::kivo_ll";
}  // namespace

HeapTree::HeapTree(EphemeralHeap heap) : heap_(std::move(heap)) {}

NodeRef HeapTree::dir_at(std::string_view org, std::string_view repo, std::string_view path) {
  return walk(org, repo, path, false);
}

NodeRef HeapTree::ensure_dirs(std::string_view org, std::string_view repo, std::string_view path) {
  return walk(org, repo, path, true);
}

std::pair<NodeRef, std::size_t> HeapTree::walk_start(std::string_view org, std::string_view repo,
                                                     std::string_view path,
                                                     std::uint64_t detachments) {
  {
    support::MutexLock lock(last_mu_);
    // Compared where it lies: a copy would cost the remembered path's length on every call.
    const NodeRef& node = last_.node;
    const std::string& at = last_.path;
    if (node && last_.detachments == detachments && last_.org == org && last_.repo == repo &&
        path.starts_with(at) && (path.size() == at.size() || path[at.size()] == '/')) {
      return {node, at.size()};
    }
  }
  return {heap_.repo_root(org, repo), 0};
}

void HeapTree::remember(std::string_view org, std::string_view repo, std::string_view path,
                        NodeRef node, std::uint64_t detachments) {
  NodeRef replaced;  // let go after the lock
  support::MutexLock lock(last_mu_);
  replaced = std::exchange(last_.node, std::move(node));
  // Assigned over the strings held: their room is kept from one call to the next.
  last_.org.assign(org);
  last_.repo.assign(repo);
  last_.path.assign(path);
  last_.detachments = detachments;
}

NodeRef HeapTree::walk(std::string_view org, std::string_view repo, std::string_view path,
                       bool make) {
  // Read before any node: a node reached under this count was attached when reached.
  const std::uint64_t detachments = EphemeralHeap::detachments();
  auto [node, at] = walk_start(org, repo, path, detachments);
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    steps_.fetch_add(1, std::memory_order_relaxed);
    if (std::optional<EphemeralEntry> found = EphemeralHeap::child(*node, part)) {
      node = std::move(found->node);
      continue;
    }
    if (!make) return nullptr;
    // Looked up and added in one hold: a call making the same directory meanwhile would
    // otherwise put its own in place of this one, and what this call adds to it would be lost.
    NodeRef dir = EphemeralHeap::new_dir(protocol::file_mode::kDirPerm);
    NodeRef held = EphemeralHeap::child_or_add(*node, part, dir);
    if (!held) {
      const data::EphemeralHeapError wrong{data::EphemeralHeapError::WrongNodeKind{}};
      KIVO_ERROR(kHeapTarget, "failed to add ephemeral parent dir",
                 support::trace::field_debug("e", wrong));
      held = std::move(dir);
    }
    node = std::move(held);
  }
  remember(org, repo, path, node, detachments);
  return node;
}

}  // namespace kivo::core
