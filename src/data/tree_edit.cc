#include "data/tree_edit.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "data/object_ids.h"

namespace kivo::data {
namespace {

std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The order of entries in a tree object: bytes compared unsigned, a directory's name as if it
// ended with '/'. Whether the key of `name` (a directory when `dir`) sorts before `key`'s.
bool sorts_before(std::string_view name, bool dir, std::string_view key, bool key_dir) {
  const std::size_t common = std::min(name.size(), key.size());
  if (common != 0) {
    if (const int c = std::memcmp(name.data(), key.data(), common); c != 0) return c < 0;
  }
  // One is a prefix of the other: the next byte of each key, a directory's '/' or none (-1).
  auto next = [&](std::string_view n, bool d) {
    if (common < n.size()) return static_cast<int>(static_cast<unsigned char>(n[common]));
    return d ? int{'/'} : -1;
  };
  return next(name, dir) < next(key, key_dir);
}

template <class It>
It lower_bound(It begin, It end, std::string_view name, bool dir) {
  return std::partition_point(begin, end, [&](const DirEntry& e) {
    return sorts_before(e.name, e.kind == EntryKind::Dir, name, dir);
  });
}

std::vector<DirEntry>::iterator lower_bound(std::vector<DirEntry>& entries, std::string_view name,
                                            bool dir) {
  return lower_bound(entries.begin(), entries.end(), name, dir);
}

// The entry named `name`, found where it sorts as a file or as a directory: listings are in
// object order (their ids were checked), so a lookup in a wide directory is a binary search. A
// listing out of that order can only make a lookup miss, and a derivation that misses is refused
// or gives another root id.
std::vector<DirEntry>::iterator find_name(std::vector<DirEntry>& entries, std::string_view name) {
  for (const bool dir : {false, true}) {
    auto it = lower_bound(entries, name, dir);
    if (it != entries.end() && it->name == name) return it;
  }
  return entries.end();
}

void insert_ordered(std::vector<DirEntry>& entries, DirEntry entry) {
  auto at = lower_bound(entries, entry.name, entry.kind == EntryKind::Dir);
  entries.insert(at, std::move(entry));
}

}  // namespace

const DirEntry* find_in_object_order(std::span<const DirEntry> entries, std::string_view name) {
  for (const bool dir : {false, true}) {
    auto it = lower_bound(entries.begin(), entries.end(), name, dir);
    if (it != entries.end() && it->name == name) return &*it;
  }
  return nullptr;
}

TreeEditor::TreeEditor(protocol::TreeId old_root, Claim claim,
                       std::function<bool(const protocol::TreeId&)> known_in_order)
    : old_root_(old_root), claim_(std::move(claim)), known_in_order_(std::move(known_in_order)) {}

bool TreeEditor::fail() {
  failed_ = true;
  dirs_.clear();
  return false;
}

std::optional<std::vector<DirEntry>> TreeEditor::old_listing(const protocol::TreeId& id) const {
  std::optional<std::vector<DirEntry>> entries = claim_(id);
  if (!entries) return std::nullopt;
  if (!known_in_order_(id) && tree_object_id(*entries) != id) return std::nullopt;
  return entries;
}

TreeEditor::Dir* TreeEditor::dir(std::string_view path, bool make) {
  if (dirs_.empty()) {
    auto entries = old_listing(old_root_);
    if (!entries) return nullptr;
    Dir& root = dirs_.emplace_back();
    root.entries = std::move(*entries);
    root.old = old_root_;
  }
  Dir* d = &dirs_.front();
  if (path.empty()) return d;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    d = child(*d, path.substr(start, slash - start), make);
    if (d == nullptr || slash == std::string_view::npos) return d;
    start = slash + 1;
  }
}

TreeEditor::Dir* TreeEditor::child(Dir& parent, std::string_view name, bool make) {
  if (auto it = parent.loaded.find(name); it != parent.loaded.end()) return it->second;
  Dir loaded;
  auto it = find_name(parent.entries, name);
  if (it == parent.entries.end()) {
    if (!make) return nullptr;
    loaded.changed = true;
  } else {
    // A directory's entry is carried over with only its id replaced, so its other fields must
    // not depend on its content.
    const auto* tree = std::get_if<EntryObject::Tree>(&it->object.v);
    if (tree == nullptr || it->kind != EntryKind::Dir || it->size != 0) return nullptr;
    auto entries = old_listing(tree->id);
    if (!entries) return nullptr;
    loaded.entries = std::move(*entries);
    loaded.old = tree->id;
  }
  loaded.parent = &parent;
  loaded.name = name;
  loaded.depth = parent.depth + 1;
  Dir* d = &dirs_.emplace_back(std::move(loaded));
  parent.loaded.emplace(d->name, d);
  return d;
}

TreeEditor::Dir* TreeEditor::loaded_dir(std::string_view path) {
  if (dirs_.empty()) return nullptr;
  Dir* d = &dirs_.front();
  if (path.empty()) return d;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    auto it = d->loaded.find(path.substr(start, slash - start));
    if (it == d->loaded.end()) return nullptr;
    d = it->second;
    if (slash == std::string_view::npos) return d;
    start = slash + 1;
  }
}

bool TreeEditor::apply(const TreeChange& change) {
  if (failed_) return false;
  // The file or link named by the last component of `path` in its directory, or null.
  auto file_at = [&](std::string_view path) -> std::pair<Dir*, DirEntry*> {
    const auto [parent_path, name] = split_last(path);
    Dir* d = dir(parent_path, false);
    if (d == nullptr) return {nullptr, nullptr};
    auto it = find_name(d->entries, name);
    if (it == d->entries.end() || it->kind == EntryKind::Dir) return {d, nullptr};
    return {d, &*it};
  };
  // Puts `entry` under the last component of `path`, replacing a file or link of that name.
  auto put = [&](std::string_view path, DirEntry entry) {
    const auto [parent_path, name] = split_last(path);
    Dir* d = dir(parent_path, true);
    if (d == nullptr) return false;
    if (auto it = find_name(d->entries, name); it != d->entries.end()) {
      if (it->kind == EntryKind::Dir) return false;
      d->entries.erase(it);
    }
    entry.name = name;
    insert_ordered(d->entries, std::move(entry));
    d->changed = true;
    d->added.insert(std::string(name));
    return true;
  };
  const bool ok = std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TreeChange::Put>) {
          return put(c.path, DirEntry{{}, {EntryObject::Blob{c.blob}}, c.size, c.mode, c.kind});
        } else if constexpr (std::is_same_v<C, TreeChange::Content>) {
          auto [d, e] = file_at(c.path);
          if (e == nullptr) return false;
          e->object = {EntryObject::Blob{c.blob}};
          e->size = c.size;
          d->changed = true;
          d->added.insert(e->name);
          return true;
        } else if constexpr (std::is_same_v<C, TreeChange::Mode>) {
          auto [d, e] = file_at(c.path);
          if (e == nullptr) return false;
          e->mode = c.mode;
          d->changed = true;
          return true;
        } else if constexpr (std::is_same_v<C, TreeChange::Remove>) {
          const auto [parent_path, name] = split_last(c.path);
          Dir* d = dir(parent_path, false);
          if (d == nullptr) return false;
          auto it = find_name(d->entries, name);
          if (it == d->entries.end() || d->loaded.count(name) > 0) return false;
          d->entries.erase(it);
          d->changed = true;
          return true;
        } else {
          // Trees loaded at or below the source would go on describing it under its old path
          // (a directory below it is loaded only with the source itself).
          if (loaded_dir(c.from) != nullptr) return false;
          const auto [parent_path, name] = split_last(c.from);
          Dir* d = dir(parent_path, false);
          if (d == nullptr) return false;
          auto it = find_name(d->entries, name);
          if (it == d->entries.end()) return false;
          d->changed = true;  // in place: the same trees again
          if (c.from == c.to) return true;
          DirEntry moved = std::move(*it);
          d->entries.erase(it);
          if (moved.kind != EntryKind::Dir) return put(c.to, std::move(moved));
          // A directory never replaces anything.
          const auto [to_parent, to_name] = split_last(c.to);
          Dir* target = dir(to_parent, true);
          if (target == nullptr || find_name(target->entries, to_name) != target->entries.end()) {
            return false;
          }
          moved.name = to_name;
          insert_ordered(target->entries, std::move(moved));
          target->changed = true;
          target->added.insert(std::string(to_name));
          return true;
        }
      },
      change.v);
  return ok || fail();
}

std::optional<std::vector<TreeEditor::Derived>> TreeEditor::finish(
    const protocol::TreeId& new_root) && {
  std::optional<std::vector<Derived>> out = std::move(*this).finish();
  if (!out || out->back().id != new_root) return std::nullopt;
  return out;
}

std::optional<std::vector<TreeEditor::Derived>> TreeEditor::finish() && {
  if (failed_ || dirs_.empty()) return std::nullopt;
  // Deepest first, so that each directory's new id is known before its parent is hashed.
  std::vector<Dir*> order;
  order.reserve(dirs_.size());
  for (Dir& d : dirs_) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(),
                   [](const Dir* a, const Dir* b) { return a->depth > b->depth; });
  std::vector<Derived> out;
  for (Dir* dir_of : order) {
    Dir& d = *dir_of;
    if (!d.changed) continue;
    std::optional<protocol::TreeId> id = tree_object_id(d.entries);
    if (!id) return std::nullopt;
    if (d.parent != nullptr) {
      Dir& parent = *d.parent;
      const std::string& name = d.name;
      if (auto it = find_name(parent.entries, name); it != parent.entries.end()) {
        it->object = {EntryObject::Tree{*id}};
      } else {
        insert_ordered(
            parent.entries,
            DirEntry{name, {EntryObject::Tree{*id}}, 0, protocol::tree_mode::kDir, EntryKind::Dir});
        parent.added.insert(name);
      }
      parent.changed = true;
    }
    // What is still there of what the changes put here (a later change may have removed it).
    std::vector<DirEntry> added;
    for (const std::string& name : d.added) {
      if (auto it = find_name(d.entries, name); it != d.entries.end()) added.push_back(*it);
    }
    out.push_back(Derived{*id, std::move(d.entries), d.old, std::move(added)});
  }
  // A change anywhere changes every directory above it: the root is changed, and hashed last.
  if (out.empty()) return std::nullopt;
  return out;
}

bool DerivedTreeIds::contains(const protocol::TreeId& id) const {
  support::MutexGuard lock(mu_);
  return ids_.count(id) > 0;
}

void DerivedTreeIds::add(const protocol::TreeId& id) {
  support::MutexGuard lock(mu_);
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > kCapacity) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void ReplacedListings::add(const Replaced& replaced) {
  support::MutexGuard lock(mu_);
  std::erase_if(order_, [&](const Replaced& r) { return r.tree == replaced.tree; });
  order_.push_back(replaced);
  if (order_.size() > kCapacity) order_.pop_front();
}

void ReplacedListings::erase(const protocol::TreeId& tree) {
  support::MutexGuard lock(mu_);
  std::erase_if(order_, [&](const Replaced& r) { return r.tree == tree; });
}

std::vector<DirEntry> ReplacedListings::reuse(
    std::size_t size,
    const std::function<std::shared_ptr<TreeListing>(const protocol::TreeId&)>& take) {
  for (;;) {
    std::optional<protocol::TreeId> candidate;
    {
      support::MutexGuard lock(mu_);
      // An array far larger than asked for would stay with a small listing as long as it lives.
      auto it = std::find_if(order_.begin(), order_.end(), [&](const Replaced& r) {
        return r.capacity >= size && r.capacity <= 2 * size + 64;
      });
      if (it == order_.end()) return {};
      candidate = it->tree;
      // Tried once: one that someone still holds leaves the cache the usual way.
      order_.erase(it);
    }
    if (std::shared_ptr<TreeListing> taken = take(*candidate)) {
      return std::move(*taken).release_entries();
    }
  }
}

}  // namespace kivo::data
