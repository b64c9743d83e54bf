// KivoLL::settle_names and KivoLL::in_doubt: the inode layer's part when a request that failed
// may still have been applied by the service (see VcsClient::apply_ops).

#include <fmt/format.h>

#include <algorithm>

#include "client/vcs_client.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "core/write_wal.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::core {

namespace {

// The components of a repository-relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void KivoLL::settle_names(std::string_view org, std::string_view repo, data::WriteHandle& handle,
                          const protocol::TreeId* tree,
                          const std::vector<std::string>& settled) const {
  std::optional<protocol::TreeId> root;
  if (tree != nullptr) {
    root = *tree;
  } else {
    auto snapped = handle.snapshot("settle requests applied late");
    if (!snapped.ok()) {
      KIVO_WARN(kTarget, "could not read the change after a late application",
                trace::field_debug("error", snapped.error()));
      return;
    }
    root = std::move(snapped).value();
  }
  auto org_inode = org_handle(org);
  if (!org_inode.ok()) return;
  std::vector<std::string> sorted = settled;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (const std::string& path : sorted) {
    // The deepest directory above the name that has a record: its records up from it are pointed
    // at their new trees; below it nothing is bound, and lookups read the new trees.
    std::optional<std::uint64_t> dir = names().bound(org_inode->ino(), repo);
    if (!dir) continue;
    const std::vector<std::string_view> parts = components(path);
    if (parts.empty()) continue;
    bool whole = true;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      std::optional<std::uint64_t> next = names().bound(*dir, parts[i]);
      if (!next) {
        whole = false;
        break;
      }
      dir = next;
    }
    if (auto pointed = update_path_oids(*dir, *root, {}, {}); !pointed.ok()) {
      KIVO_WARN(kTarget, "could not follow a late application", trace::field("path", path),
                trace::field_debug("error", pointed.error()));
      continue;
    }
    if (!whole) continue;
    const std::string_view name = parts.back();
    const std::optional<std::uint64_t> bound = names().bound(*dir, name);
    if (!bound) continue;
    const std::optional<data::EntryKind> kind =
        inodes().get(*bound, [](const InodeRecord& r) { return r.attr.kind; });
    // A directory keeps its record (its names below are bound to it); a file written here
    // keeps its buffered writes, which its flush carries through.
    if (!kind || *kind == data::EntryKind::Dir) continue;
    if (std::shared_ptr<WriteWal> wal = file_wal().get()) {
      const std::optional<WriteWal::EntryView> entry = wal->view(*bound);
      if (entry && (entry->dirty || entry->flushing)) continue;
    }
    retire_removed(*bound);
    forget_child(*dir, name);
    if (invalidator()) {
      (*invalidator())(Invalidation{Invalidation::Entry{*dir, std::string(name)}});
      (*invalidator())(Invalidation{Invalidation::Inode{*bound}});
    }
  }
}

bool KivoLL::in_doubt(std::uint64_t n) const {
  auto location = resolve_repo_location(n);
  if (!location.ok()) return false;
  auto repo = kivo_data()->repo_state(location->org, location->repo);
  if (!repo.ok()) return false;
  const data::WriteState state = repo->write_state->snapshot();
  if (!state.writable) return false;
  return repo->client->in_doubt(state.change_id, location->path);
}

}  // namespace kivo::core
