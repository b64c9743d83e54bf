#pragma once
// IgnoreTracker: the ignore rules of one repository. It holds one compiled matcher per directory
// whose ".gitignore"/".kivoignore" gave rules (that directory's ".gitignore" lines followed by its
// ".kivoignore" lines, rooted at "/kivo/<dir>/"), the set of directories already probed, and a
// reference to the instance's global matcher. KivoData owns the trackers and fills them
// (probe_ignore_files); is_ignored asks them.
//
// The matchers sit in a tree of path components (a directory is keyed by its parent's node and
// its last component), so a decision finds the matchers of all the directories above a path in
// one walk down it, hashing each component once: the look-up is linear in the path's length, as
// the decision itself is. A map keyed by whole directory names would hash every enclosing name
// in full, which is quadratic in the depth.
//
// Thread-safe: the component tree is guarded by a reader-writer mutex (decisions share it, a
// store takes it alone, neither blocks on anything else while holding it); the probed set is a
// concurrent map. Matchers are immutable and shared, so a decision uses them after letting the
// mutex go. A directory's matcher is stored at most once per tracker and never replaced.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "data/ignore/gitignore_matcher.h"
#include "data/kv_cache.h"
#include "support/mutex.h"
#include "support/sharded_map.h"

namespace kivo::data {

class IgnoreTracker {
 public:
  explicit IgnoreTracker(std::shared_ptr<const GitignoreMatcher> global_matcher)
      : global_matcher_(std::move(global_matcher)) {}
  IgnoreTracker(const IgnoreTracker&) = delete;
  IgnoreTracker& operator=(const IgnoreTracker&) = delete;

  // Whether the repository-relative `path` is ignored: the directories above it deepest first,
  // then the global rules; the first decision wins. No I/O; time linear in the path's length.
  bool is_ignored(std::string_view path, bool is_dir) const;

  // Keeps `matcher` for `dir` unless the directory already has one; true when it was stored.
  bool add_dir_matcher(std::string dir, GitignoreMatcher matcher);
  bool has_dir_matcher(std::string_view dir) const;

  // Marks `dir` probed; true when it was not probed before.
  bool mark_probed(std::string dir);
  bool is_probed(std::string_view dir) const;

  const std::shared_ptr<const GitignoreMatcher>& global_matcher() const { return global_matcher_; }

 private:
  // A node of the component tree: kTop is the top directory (""); every other directory "a/b"
  // is the child named "b" of the node of "a" (a name split at every "/", so "/x" is the child
  // "x" of the child "" of the top). Directories above one with a matcher have nodes without one.
  using NodeId = std::uint64_t;
  static constexpr NodeId kTop = 0;
  struct NodeKey {
    NodeId parent;
    std::string name;
  };
  struct NodeKeyView {
    NodeId parent;
    std::string_view name;
  };
  // Keyed, since the names come from the repository; equal keys compare the parent and the
  // one component, so a collision never joins two directories.
  struct NodeKeyHash {
    using is_transparent = void;
    KeyedStringHash name_hash;
    std::size_t operator()(const NodeKeyView& k) const;
    std::size_t operator()(const NodeKey& k) const {
      return (*this)(NodeKeyView{k.parent, k.name});
    }
  };
  struct NodeKeyEqual {
    using is_transparent = void;
    static NodeKeyView view(const NodeKey& k) { return {k.parent, k.name}; }
    static NodeKeyView view(const NodeKeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a).parent == view(b).parent && view(a).name == view(b).name;
    }
  };
  struct Node {
    NodeId id;
    std::shared_ptr<const GitignoreMatcher> matcher;  // null for a directory without rules
  };
  using NodeMap = std::unordered_map<NodeKey, Node, NodeKeyHash, NodeKeyEqual>;

  // The node named `name` below `parent`; null when there is none.
  const Node* child(NodeId parent, std::string_view name) const REQUIRES_SHARED(mu_);
  // The matcher of `dir`; null when it has none.
  std::shared_ptr<const GitignoreMatcher> matcher_of(std::string_view dir) const
      REQUIRES_SHARED(mu_);

  mutable support::SharedMutex mu_;
  NodeMap nodes_ GUARDED_BY(mu_);
  std::shared_ptr<const GitignoreMatcher> top_matcher_ GUARDED_BY(mu_);
  NodeId next_id_ GUARDED_BY(mu_) = kTop + 1;
  support::ShardedMap<std::string, std::monostate, KeyedStringHash> probed_dirs_;
  const std::shared_ptr<const GitignoreMatcher> global_matcher_;
};

}  // namespace kivo::data
