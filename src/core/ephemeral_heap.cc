/*
 * Implements the local-only tree. EphemeralHeap makes nodes, links them into directories, and
 * reads and changes their contents. Each EphemeralNode holds its kind, its permission bits, a
 * HeapBuf taken from the MmapHeap and, for a directory only, a map from names to child nodes.
 * Repository roots are found or made in a map that has its own lock, and resolve walks down from a
 * root one component at a time through child. Each removal or replacement of a link raises one
 * counter shared by all heaps, and add_child and remove_repo release the reference they displace
 * only after unlocking.
 */
#include "core/ephemeral_heap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace kivo::core {
namespace {

using support::Err;
using Error = data::EphemeralHeapError;

Error heap_error(std::error_code e) { return Error{Error::Heap{e}}; }
Error wrong_kind() { return Error{Error::WrongNodeKind{}}; }

// Copies [start, end) out of the buffer. An end at or before start gives an empty vector, which is
// how a read that starts at or past the content's length returns nothing.
EphemeralHeap::Bytes copy_range(const HeapBuf& buf, std::uint64_t start, std::uint64_t end) {
  if (end <= start) return {};
  return EphemeralHeap::Bytes(buf.data() + start, buf.data() + end);
}

}  // namespace

EphemeralNode::EphemeralNode(Key, NodeKind kind, std::uint16_t perm, HeapBuf bytes)
    : kind_(kind), perm_(perm), bytes_(std::move(bytes)) {
  // Only a directory gets a children map. child, add_child, child_or_add, remove_child, list and
  // the destructor all test whether children_ is set to tell a directory from a file or symlink.
  if (kind == NodeKind::kDirectory) children_.emplace();
}

EphemeralNode::~EphemeralNode() {
  // A long chain of local directories would otherwise be freed by nested destructors, one stack
  // frame set per level, and overflow the stack. Children that only this subtree holds are
  // emptied here instead; a node someone else still holds keeps its children for that holder.
  if (!children_) return;
  std::vector<NodeRef> pending;
  auto take_children = [&pending](Children& children) {
    for (auto& entry : children) pending.push_back(std::move(entry.second));
    children.clear();
  };
  // Example, a chain root/d/d/d: root's map is emptied into pending. Each d that only pending
  // holds is emptied into pending in turn, under its own lock. It is then destroyed at the end of
  // its loop turn with an empty map, so its destructor returns at once and the stack depth stays
  // the same at any chain length.
  take_children(*children_);
  while (!pending.empty()) {
    NodeRef node = std::move(pending.back());
    pending.pop_back();
    // With the only reference in hand nobody can reach the node any more; its lock orders this
    // against the last change made under it on another thread.
    if (node.use_count() == 1 && node->children_) {
      // A node with other holders is only released here. Its children stay with it for those
      // holders, and it is freed later by whichever holder drops it last.
      support::WriterLock lock(node->mu_);
      take_children(*node->children_);
    }
  }
}

// Folds the repository name's hash into the organisation's, together with shifted copies of the
// organisation's hash, so the two names are not combined symmetrically.
std::size_t EphemeralHeap::RepoKeyHash::operator()(const RepoKey& k) const {
  const std::size_t org = hash(k.first);
  return org ^ (hash(k.second) + 0x9e3779b97f4a7c15ull + (org << 6) + (org >> 2));
}

EphemeralHeap::EphemeralHeap(MmapHeap heap)
    : heap_(std::move(heap)), repo_roots_(std::make_unique<RepoRoots>()) {}

EphemeralHeap::Result<EphemeralHeap> EphemeralHeap::create(std::filesystem::path directory,
                                                           std::uint64_t first_chunk_size,
                                                           MmapHeap::DirOrigin origin) {
  // A failure of the MmapHeap, such as a path that is a regular file, becomes the Heap variant
  // with the same error code.
  auto heap = MmapHeap::create(std::move(directory), first_chunk_size, origin);
  if (!heap) return Err{heap_error(heap.error())};
  return EphemeralHeap(std::move(heap).value());
}

NodeRef EphemeralHeap::make_node(NodeKind kind, std::uint16_t perm, HeapBuf bytes) {
  return std::make_shared<EphemeralNode>(EphemeralNode::Key{}, kind, perm, std::move(bytes));
}

NodeRef EphemeralHeap::repo_root(std::string_view org, std::string_view repo) {
  // Fast path under the shared lock. On a miss the writer lock is taken and try_emplace is tried
  // again, because another thread may have made the root between the two holds. Only the thread
  // whose insert succeeds makes the directory, so every caller gets the same node. new_dir takes
  // no lock, so calling it under this one is allowed.
  RepoKey key{std::string(org), std::string(repo)};
  {
    support::ReaderLock lock(repo_roots_->mu);
    if (auto it = repo_roots_->map.find(key); it != repo_roots_->map.end()) return it->second;
  }
  support::WriterLock lock(repo_roots_->mu);
  auto [it, inserted] = repo_roots_->map.try_emplace(std::move(key));
  if (inserted) it->second = new_dir(kRootPerm);
  return it->second;
}

void EphemeralHeap::remove_repo(std::string_view org, std::string_view repo) {
  NodeRef root;  // dropped (with whatever only it held) after the lock is released
  support::WriterLock lock(repo_roots_->mu);
  auto it = repo_roots_->map.find(RepoKey{std::string(org), std::string(repo)});
  if (it == repo_roots_->map.end()) return;
  // Moving the root out lets its whole subtree be freed by root's destructor after the unlock, so
  // repo_root callers are not blocked while it is freed.
  root = std::move(it->second);
  repo_roots_->map.erase(it);
  // Counted even when other holders keep the root alive, because the tree can no longer be reached
  // from the map.
  detached_.fetch_add(1, std::memory_order_release);
  lock.unlock();
}

// Example: "/a//f.txt/" splits into "", "a", "", "f.txt" and "". The empty names are skipped, so
// it resolves like "a/f.txt". A component below a file fails because child finds no children map
// there, and "." is looked up as an ordinary name.
NodeRef EphemeralHeap::resolve(std::string_view org, std::string_view repo, std::string_view path) {
  NodeRef node = repo_root(org, repo);
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    // The last component leaves path empty, which ends the loop.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    std::optional<EphemeralEntry> entry = child(*node, name);
    if (!entry) return nullptr;
    node = std::move(entry->node);
  }
  return node;
}

NodeRef EphemeralHeap::new_dir(std::uint16_t perm) {
  return make_node(NodeKind::kDirectory, perm, HeapBuf());
}

EphemeralHeap::Result<NodeRef> EphemeralHeap::new_file(std::span<const std::uint8_t> bytes,
                                                       std::uint16_t perm) {
  // alloc_copy reserves heap space and copies the bytes into it. When it fails, no node is made.
  auto buf = heap_.alloc_copy(bytes);
  if (!buf) return Err{heap_error(buf.error())};
  return make_node(NodeKind::kFile, perm, std::move(buf).value());
}

EphemeralHeap::Result<NodeRef> EphemeralHeap::new_symlink(std::span<const std::uint8_t> target) {
  auto buf = heap_.alloc_copy(target);
  if (!buf) return Err{heap_error(buf.error())};
  // The stored permission is 0; attr reports kSymlinkPerm instead.
  return make_node(NodeKind::kSymlink, 0, std::move(buf).value());
}

EphemeralEntry EphemeralHeap::entry_of(std::string name, const NodeRef& child) {
  const EphemeralAttr a = attr(*child);
  // Called with the parent's lock held. attr then takes the child's lock shared, which keeps the
  // parent-before-child order.
  return EphemeralEntry{std::move(name), child, a.size, a.perm, a.kind};
}

std::optional<EphemeralEntry> EphemeralHeap::child(const EphemeralNode& dir,
                                                   std::string_view name) {
  support::ReaderLock lock(dir.mu_);
  if (!dir.children_) return std::nullopt;
  auto it = dir.children_->find(name);
  if (it == dir.children_->end()) return std::nullopt;
  return entry_of(it->first, it->second);
}

EphemeralHeap::Result<void> EphemeralHeap::add_child(EphemeralNode& dir, std::string_view name,
                                                     NodeRef child) {
  NodeRef replaced;  // dropped after the lock is released
  support::WriterLock lock(dir.mu_);
  if (!dir.children_) return Err{wrong_kind()};
  // try_emplace leaves child untouched when the name already exists, so it can still be moved into
  // the existing slot below. The old node goes to replaced and is released after the unlock, in
  // case this was its last holder and it roots a large subtree.
  auto [it, inserted] = dir.children_->try_emplace(std::string(name), std::move(child));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(child);
    detached_.fetch_add(1, std::memory_order_release);
  }
  lock.unlock();
  return {};
}

NodeRef EphemeralHeap::child_or_add(EphemeralNode& dir, std::string_view name, NodeRef made) {
  support::WriterLock lock(dir.mu_);
  if (!dir.children_) return nullptr;
  // When the name already exists, made is not moved and is dropped on return. Every racing caller
  // gets the node that was inserted first.
  return dir.children_->try_emplace(std::string(name), std::move(made)).first->second;
}

NodeRef EphemeralHeap::remove_child(EphemeralNode& dir, std::string_view name) {
  support::WriterLock lock(dir.mu_);
  if (!dir.children_) return nullptr;
  auto it = dir.children_->find(name);
  if (it == dir.children_->end()) return nullptr;
  NodeRef removed = std::move(it->second);
  dir.children_->erase(it);
  // The caller receives the last reference this directory held, for example to link it elsewhere
  // as a rename.
  detached_.fetch_add(1, std::memory_order_release);
  return removed;
}

std::vector<EphemeralEntry> EphemeralHeap::list(const EphemeralNode& dir) {
  support::ReaderLock lock(dir.mu_);
  std::vector<EphemeralEntry> out;
  if (!dir.children_) return out;
  out.reserve(dir.children_->size());
  for (const auto& [name, node] : *dir.children_) out.push_back(entry_of(name, node));
  return out;
}

EphemeralAttr EphemeralHeap::attr(const EphemeralNode& node) {
  support::ReaderLock lock(node.mu_);
  switch (node.kind_) {
    case NodeKind::kFile:
      return {node.perm_, data::EntryKind::File, node.bytes_.len()};
    case NodeKind::kSymlink:
      return {kSymlinkPerm, data::EntryKind::Symlink, node.bytes_.len()};
    case NodeKind::kDirectory:
      break;
  }
  // Only a directory reaches here, and its size is its number of children. For example, a
  // directory holding a file, a symlink and a subdirectory reports 3.
  return {node.perm_, data::EntryKind::Dir, node.children_->size()};
}

std::optional<EphemeralHeap::Bytes> EphemeralHeap::read(const EphemeralNode& file,
                                                        std::uint64_t offset, std::uint64_t size) {
  // kind_ is const, so it is checked before the lock is taken.
  if (file.kind_ != NodeKind::kFile) return std::nullopt;
  support::ReaderLock lock(file.mu_);
  const std::uint64_t len = file.bytes_.len();
  // Testing size > len first keeps len - size from wrapping, and comparing offset with len - size
  // avoids computing offset + size. Example with len 5: offset 3 and size 100 give end 5 ("lo").
  // Offset 9 and size 1 also give end 5, and copy_range returns empty because end <= start.
  const std::uint64_t end =
      size > len || offset > len - size ? len : offset + size;  // min(len, offset + size)
  return copy_range(file.bytes_, offset, end);
}

std::optional<EphemeralHeap::Bytes> EphemeralHeap::read_all(const EphemeralNode& file) {
  if (file.kind_ != NodeKind::kFile) return std::nullopt;
  support::ReaderLock lock(file.mu_);
  return copy_range(file.bytes_, 0, file.bytes_.len());
}

std::optional<EphemeralHeap::Bytes> EphemeralHeap::read_link(const EphemeralNode& symlink) {
  if (symlink.kind_ != NodeKind::kSymlink) return std::nullopt;
  support::ReaderLock lock(symlink.mu_);
  return copy_range(symlink.bytes_, 0, symlink.bytes_.len());
}

EphemeralHeap::Result<std::uint64_t> EphemeralHeap::write(EphemeralNode& file, std::uint64_t offset,
                                                          std::span<const std::uint8_t> bytes) {
  if (file.kind_ != NodeKind::kFile) return Err{wrong_kind()};
  // Checked before locking or growing, so offset + bytes.size() below cannot wrap. For example,
  // offset 2^64-1 with two bytes is refused as file_too_large.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
    return Err{heap_error(std::make_error_code(std::errc::file_too_large))};
  }
  support::WriterLock lock(file.mu_);
  HeapBuf& buf = file.bytes_;
  const std::uint64_t len = buf.len();
  const std::uint64_t end = offset + bytes.size();
  // One reservation for the final size, so a large write grows the buffer at most once.
  if (auto grown = heap_.grow(buf, std::max(len, end)); !grown) {
    return Err{heap_error(grown.error())};
  }
  // Example: content "ab", offset 5, byte "Z": len 2, end 6. The buffer grows to 6, bytes 2 to 4
  // are zeroed, "Z" is copied at 5 and the length becomes 6. The zeroing is needed because a
  // capacity kept by an earlier truncate can still hold cut-off bytes.
  if (offset > len) std::memset(buf.data() + len, 0, offset - len);
  if (!bytes.empty()) std::memcpy(buf.data() + offset, bytes.data(), bytes.size());
  // An overwrite inside the content keeps the old length. An empty write past the end still
  // extends it, with zeros.
  buf.set_len(std::max(len, end));
  return std::uint64_t{bytes.size()};
}

EphemeralHeap::Result<void> EphemeralHeap::truncate(EphemeralNode& file, std::uint64_t len) {
  if (file.kind_ != NodeKind::kFile) return Err{wrong_kind()};
  support::WriterLock lock(file.mu_);
  HeapBuf& buf = file.bytes_;
  const std::uint64_t old = buf.len();
  if (len > old) {
    if (auto grown = heap_.grow(buf, len); !grown) return Err{heap_error(grown.error())};
    // Zeroed because bytes between the old length and the capacity may still hold content cut by
    // an earlier truncate.
    std::memset(buf.data() + old, 0, len - old);
  }
  // When shortening, only the length changes and the capacity stays.
  buf.set_len(len);
  return {};
}

EphemeralHeap::Result<void> EphemeralHeap::replace(EphemeralNode& file,
                                                   std::span<const std::uint8_t> bytes) {
  if (file.kind_ != NodeKind::kFile) return Err{wrong_kind()};
  support::WriterLock lock(file.mu_);
  HeapBuf& buf = file.bytes_;
  if (buf.capacity() < bytes.size()) {
    // A new buffer of the exact size: growing the old one would copy bytes that are replaced.
    auto fresh = heap_.alloc_copy(bytes);
    if (!fresh) return Err{heap_error(fresh.error())};
    // The assignment drops the old buffer, which frees it back to the allocator.
    buf = std::move(fresh).value();
    return {};
  }
  // The new content fits the current capacity, so it is overwritten in place and no allocation can
  // fail.
  if (!bytes.empty()) std::memcpy(buf.data(), bytes.data(), bytes.size());
  buf.set_len(bytes.size());
  return {};
}

void EphemeralHeap::set_perm(EphemeralNode& node, std::uint16_t perm) {
  // kind_ is const, so it is read without the lock. A symlink's stored perm stays 0.
  if (node.kind_ == NodeKind::kSymlink) return;
  support::WriterLock lock(node.mu_);
  node.perm_ = perm;
}

}  // namespace kivo::core
