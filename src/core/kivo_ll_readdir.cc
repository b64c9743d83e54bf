// KivoLL::opendir and readdir: the complete listing of one directory in one pass, names with full
// attributes, so that a directory read costs one tree listing and no lookup per entry.
//
// opendir never inserts into the `itable`: children without a record still get their number from
// the child index, so a later lookup of the same name yields the same number. Entries are neither
// filtered by the ignore rules nor sorted; there is no "." or "..", and a stored name that is not
// one path component is left out.

#include <fmt/format.h>

#include <stdexcept>
#include <unordered_set>

#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "protocol/modes.h"
#include "support/trace.h"

namespace kivo::core {

namespace {

InodeAttr child_attr(std::uint64_t parent, std::uint64_t ino, WallTime time,
                     const data::FsConfig& config) {
  InodeAttr a;
  a.parent = parent;
  a.crtime = time;
  a.mtime = time;
  a.ino = ino;
  a.uid = config.uid;
  a.gid = config.gid;
  return a;
}

}  // namespace

Result<DirHandle, InodeError> KivoLL::opendir(const InodeHandle& dir) const {
  const std::uint64_t ino = dir.ino();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "opendir", trace::field("ino", ino));
  trace::EnterGuard entered = span.enter();
  const std::uint64_t fh = next_fh();

  auto listed = [&]() -> Result<std::vector<DirEntry>, InodeError> {
    std::vector<DirEntry> entries;
    const std::optional<std::string> org = inodes().orgs().name_of(ino);
    if (ino == kRootIno) {
      for (auto& [name, n] : inodes().orgs().pairs()) {
        std::optional<InodeAttr> attr =
            inodes().get(n, [](const InodeRecord& r) { return r.attr; });
        if (!attr) throw std::logic_error("org inode missing from itable — invariant violated");
        entries.push_back(DirEntry{std::move(name), std::move(*attr)});
      }
      return entries;
    }

    if (org) {
      const WallTime now = std::chrono::system_clock::now();
      std::vector<std::string> names;
      if (auto mounts = kivo_data()->org_mounts(*org); mounts && *mounts) {
        names.assign((*mounts)->names.begin(), (*mounts)->names.end());
      } else {
        trace::Span ls = KIVO_SPAN(trace::Level::Debug, "kivo_core::kivo_data",
                                   "KivoData::ls_repos", trace::field("org", *org));
        trace::EnterGuard in_ls = ls.enter();
        data::RepoList repos = KIVO_TRY(kivo_data()->ls_repos(*org));
        for (data::RepoSummary& r : repos) {
          // A name the service sends that is not one path component is no entry here.
          if (kivo_ll_detail::is_entry_name(r.name)) names.push_back(std::move(r.name));
        }
      }
      for (std::string& name : names) {
        InodeAttr attr = child_attr(ino, child_ino(ino, name), now, config());
        attr.perm = protocol::file_mode::kDirPerm;
        attr.kind = data::EntryKind::Dir;
        entries.push_back(DirEntry{std::move(name), std::move(attr)});
      }
      return entries;
    }

    // One walk up gives the repository and the directory's path for the whole listing.
    auto [org_name, repo, dir_path] = KIVO_TRY(resolve_repo_location(ino));
    const WallTime t = repo_time(org_name, repo);
    std::optional<InodeBacking> backing =
        inodes().get(ino, [](const InodeRecord& r) { return r.backing; });
    if (!backing) return Err{internal_fault(std::string(kNoRecord))};

    std::unordered_set<std::string> stored_names;
    data::SharedListing listing;
    if (std::optional<protocol::TreeId> tree = backing->tree()) {
      if (prefetcher()) {
        data::Prefetcher::schedule_tree(prefetcher(), org_name, repo, *tree);
      }
      // The walk just scheduled lists the same tree: whichever of the two comes second joins the
      // other's fetch or finds the listing cached. The cached listing is read in place.
      listing = KIVO_TRY(kivo_data()->list_tree_shared(org_name, repo, *tree));
      kivo_data()->probe_ignore_files(org_name, repo, dir_path, listing->entries());
    }
    // Numbers are bound outside a rename's change of trees, heap and bindings: a name bound in
    // between would take the moved name's place (see Bindings, core/bindings.h).
    const support::SharedGuard bindings = names().shared();
    if (listing) {
      entries.reserve(listing->size());
      for (const data::DirEntry& e : *listing) {
        // A stored name that is not one path component ("..", "a/b") would let whoever joins it
        // to this directory's path step elsewhere: it is no entry here.
        if (!kivo_ll_detail::is_entry_name(e.name)) continue;
        InodeAttr attr = child_attr(ino, child_ino(ino, e.name), t, config());
        attr.size = e.size;
        attr.perm = perm_from_mode(e.mode);
        attr.kind = e.kind;
        stored_names.insert(e.name);
        entries.push_back(DirEntry{e.name, std::move(attr)});
      }
    }

    NodeRef node;
    if (const auto* e = std::get_if<InodeBacking::Ephemeral>(&backing->v)) {
      node = e->node;
    } else {
      node = heap_dir_at(org_name, repo, dir_path);
    }
    if (node) {
      for (EphemeralEntry& child : EphemeralHeap::list(*node)) {
        if (stored_names.contains(child.name)) continue;  // the stored entry wins
        InodeAttr attr = child_attr(ino, child_ino(ino, child.name), t, config());
        attr.size = child.size;
        attr.perm = child.perm;
        attr.kind = child.kind;
        entries.push_back(DirEntry{std::move(child.name), std::move(attr)});
      }
    }
    return entries;
  }();

  if (!listed) {
    KIVO_DEBUG(kTarget, "", trace::field_debug("error", listed.error()));
    return Err{std::move(listed).error()};
  }
  test_point(TestPoint::kListed, ino, {});
  return DirHandle{std::move(listed).value(), &dir, fh};
}

std::vector<DirEntry> KivoLL::readdir(const DirHandle& handle) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "readdir", trace::field("fh", handle.fh));
  trace::EnterGuard entered = span.enter();
  return handle.entries;
}

std::vector<DirEntry> KivoLL::readdir(DirHandle&& handle) const {
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "readdir", trace::field("fh", handle.fh));
  trace::EnterGuard entered = span.enter();
  return std::move(handle.entries);
}

}  // namespace kivo::core
