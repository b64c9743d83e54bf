// PathOids (core/path_oids.h): the rewrite of object ids after a snapshot, and the derivation of
// the new trees from the cached old ones.

#include "core/path_oids.h"

#include <algorithm>
#include <map>
#include <string>

#include "core/core_runtime.h"
#include "core/kivo_ll_common.h"
#include "support/overload.h"
#include "support/runtime.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using data::InodeError;
using kivo_ll_detail::internal_fault;
using kivo_ll_detail::kNoRecord;
using kivo_ll_detail::kTarget;
using support::Err;
using support::Overload;
using support::Result;

struct TreesAhead {
  // The trees some changes make from the old root tree `old_root`, the root last; none when they
  // cannot be derived from the cached listings. `claimed` are the old listings it copied.
  struct Derivation {
    protocol::TreeId old_root;
    std::vector<data::ReplacedListings::Replaced> claimed;
    std::optional<std::vector<data::TreeEditor::Derived>> trees;
  };

  std::vector<data::TreeChange> changes;
  // None when the worker found no old root tree to start from.
  support::JoinHandle<std::optional<Derivation>> task;

  std::optional<Derivation> take() {
    if (!task.valid()) return std::nullopt;
    auto joined = task.join();
    if (!joined.ok()) return std::nullopt;
    return std::move(joined).value();
  }
  // Never left running: the worker reads the component the caller holds alive.
  ~TreesAhead() { (void)take(); }
};

namespace {

using Derivation = TreesAhead::Derivation;

Derivation derive(data::KivoData& data, const data::DerivedTreeIds& derived_trees,
                  const protocol::TreeId& old_root, std::span<const data::TreeChange> changes) {
  std::vector<data::ReplacedListings::Replaced> claimed;
  data::TreeEditor editor(
      old_root, [&](const protocol::TreeId& id) { return data.claim_listing(id, claimed); },
      [&](const protocol::TreeId& id) { return derived_trees.contains(id); });
  bool applied = true;
  for (const data::TreeChange& change : changes) {
    if (!editor.apply(change)) {
      applied = false;
      break;
    }
  }
  Derivation out{old_root, {}, std::nullopt};
  if (applied) out.trees = std::move(editor).finish();
  out.claimed = std::move(claimed);
  return out;
}

// The tree the repository root above directory `dir` points at; none when the walk up finds no
// repository root or its record holds no tree.
std::optional<protocol::TreeId> repo_root_tree(const InodeTable& inodes, std::uint64_t dir) {
  std::uint64_t cur = dir;
  for (std::uint64_t i = 0; i < kMaxParentWalkDepth; ++i) {
    auto step = inodes.get(
        cur, [](const InodeRecord& r) { return std::pair(r.attr.parent, r.backing.tree()); });
    if (!step || !step->first) return std::nullopt;
    if (inodes.orgs().is_org(*step->first)) return step->second;
    cur = *step->first;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<TreesAhead> PathOids::derive_ahead(std::uint64_t parent,
                                                   std::vector<data::TreeChange> planned) const {
  auto ahead = std::make_shared<TreesAhead>();
  ahead->changes = std::move(planned);
  ahead->task =
      core_runtime().spawn([this, parent, changes = ahead->changes]() -> std::optional<Derivation> {
        const std::optional<protocol::TreeId> old_root = repo_root_tree(inodes_, parent);
        if (!old_root) return std::nullopt;
        return derive(data_, derived_trees_, *old_root, changes);
      });
  return ahead;
}

Result<std::optional<protocol::ObjectIdBytes>, InodeError> PathOids::update(
    std::string_view org, std::string_view repo, std::uint64_t parent,
    const protocol::TreeId& new_root_tree, std::string_view entry_name,
    std::span<const data::TreeChange> changes, TreesAhead* ahead) const {
  trace::Span span = KIVO_SPAN(
      trace::Level::Debug, kTarget, "KivoLL::update_path_oids", trace::field("parent_addr", parent),
      trace::field("new_root_tree_oid", protocol::fmt_oid_hex(new_root_tree.bytes())),
      trace::field("entry_name", entry_name), trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();

  struct Link {
    std::uint64_t ino;
    std::string name;
  };
  std::vector<Link> chain;
  std::uint64_t cur = parent;
  for (std::uint64_t i = 0; i < kMaxParentWalkDepth; ++i) {
    auto step =
        inodes_.get(cur, [](const InodeRecord& r) { return std::pair(r.attr.parent, r.name); });
    if (!step) return Err{internal_fault(std::string(kNoRecord))};
    if (!step->first)
      return Err{internal_fault("walk-up reached None parent on repo-interior inode")};
    chain.push_back(Link{cur, step->second});
    if (inodes_.orgs().is_org(*step->first)) break;
    cur = *step->first;
  }
  std::reverse(chain.begin(), chain.end());

  // The new trees derived from the old ones, already in the "trees" cache; whatever they do not
  // cover is listed.
  const std::vector<std::pair<protocol::TreeId, data::SharedListing>> derived =
      derive_trees(org, repo, chain.front().ino, new_root_tree, changes, ahead);
  // By id: a path thousands of directories deep derives as many trees, each looked up once.
  std::map<protocol::TreeId, data::SharedListing> derived_by_id;
  for (const auto& [id, listing] : derived) derived_by_id.emplace(id, listing);
  auto entry_in = [&](const protocol::TreeId& tree,
                      std::string_view name) -> Result<std::optional<data::DirEntry>, InodeError> {
    // A derived listing is in object order: a binary search finds the name without building
    // the index of a wide directory's new tree, which no lookup may ever need. Any other, or a
    // name the search misses, is found through the listing's index.
    data::SharedListing listing;
    const data::DirEntry* e = nullptr;
    if (auto it = derived_by_id.find(tree); it != derived_by_id.end()) {
      listing = it->second;
      e = data::find_in_object_order(listing->entries(), name);
    }
    if (!listing) listing = KIVO_TRY(data_.list_tree_shared(org, repo, tree));
    if (e == nullptr) e = listing->find(name);
    return e != nullptr ? std::optional<data::DirEntry>(*e) : std::optional<data::DirEntry>();
  };

  // However this ends, the directories re-pointed below may answer entries differently now.
  struct TreesReplaced {
    InodeTable& inodes;
    ~TreesReplaced() { inodes.trees_replaced(); }
  } replaced{inodes_};
  protocol::TreeId tree = new_root_tree;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    inodes_.with_mut(chain[i].ino, [&](InodeRecord& r) {
      r.backing.v = InodeBacking::Stored{StoredObject{StoredObject::Tree{tree}}};
      // At least the epoch the raise at the end publishes: a lookup that read the parent's tree
      // before this rewrite carries an older one, so it never puts the record back on that tree
      // (see insert_and_acquire), also in the window before the raise.
      r.epoch.raise(inodes_.tree_epoch() + 1);
    });
    if (i + 1 == chain.size()) break;
    std::optional<data::DirEntry> next = KIVO_TRY(entry_in(tree, chain[i + 1].name));
    if (!next) {
      return Err{internal_fault("update_path_oids: directory missing from just-written tree")};
    }
    const auto* sub = std::get_if<StoredObject::Tree>(&next->object.v);
    if (sub == nullptr) {
      return Err{internal_fault("update_path_oids: expected directory entry, found file")};
    }
    tree = sub->id;
  }
  std::optional<data::DirEntry> entry = KIVO_TRY(entry_in(tree, entry_name));
  if (!entry) return std::optional<protocol::ObjectIdBytes>();
  return std::visit(
      Overload{
          [](const StoredObject::Tree&) { return std::optional<protocol::ObjectIdBytes>(); },
          [](const StoredObject::Blob& b) { return std::optional<protocol::ObjectIdBytes>(b.id); },
          [](const StoredObject::Conflicted& c) {
            return c.adds.empty() ? std::optional<protocol::ObjectIdBytes>()
                                  : std::optional<protocol::ObjectIdBytes>(c.adds.front());
          }},
      entry->object.v);
}

std::vector<std::pair<protocol::TreeId, data::SharedListing>> PathOids::derive_trees(
    std::string_view org, std::string_view repo, std::uint64_t repo_root,
    const protocol::TreeId& new_root_tree, std::span<const data::TreeChange> changes,
    TreesAhead* ahead) const {
  std::vector<std::pair<protocol::TreeId, data::SharedListing>> out;
  std::optional<Derivation> early = ahead != nullptr ? ahead->take() : std::nullopt;
  if (changes.empty()) return out;
  // The tree the repository root's record points at is the one the mutation was applied to,
  // unless something else changed the change meanwhile: then the ids differ and nothing is used.
  std::optional<std::optional<protocol::TreeId>> old_root =
      inodes_.get(repo_root, [](const InodeRecord& r) { return r.backing.tree(); });
  if (!old_root || !*old_root) return out;
  data::KivoData& data = data_;
  // What was derived ahead counts only when it started from that tree and these changes; its
  // copies of the old listings are dropped otherwise.
  const bool same_start =
      early && early->old_root == **old_root &&
      std::equal(changes.begin(), changes.end(), ahead->changes.begin(), ahead->changes.end());
  Derivation derived =
      same_start ? std::move(*early) : derive(data_, derived_trees_, **old_root, changes);
  // However this ends, the listings claimed are replaced on the service by now; their arrays are
  // offered to later mutations only from here, while this one's readers still find them cached.
  struct Claimed {
    data::KivoData& data;
    std::vector<data::ReplacedListings::Replaced> listings;
    std::vector<protocol::TreeId> made;
    ~Claimed() { data.listings_replaced(listings, made); }
  } claimed{data, std::move(derived.claimed), {}};
  std::optional<std::vector<data::TreeEditor::Derived>>& trees = derived.trees;
  if (!trees) return out;
  if (trees->back().id != new_root_tree) {
    KIVO_DEBUG(kTarget, "derived trees do not match the new root tree; listing them",
               trace::field("new_root_tree_oid", protocol::fmt_oid_hex(new_root_tree.bytes())));
    return out;
  }
  for (data::TreeEditor::Derived& t : *trees) {
    derived_trees_.add(t.id);
    claimed.made.push_back(t.id);
    out.emplace_back(t.id, data.remember_listing(t.id, std::move(t.entries)));
    // Cached before it is adopted: a lookup that finds it seen finds its listing too.
    if (prefetcher_ && t.replaced) {
      data::Prefetcher::adopt_derived(prefetcher_, org, repo, *t.replaced, t.id, t.added);
    }
  }
  return out;
}

}  // namespace kivo::core
