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
// A decision is remembered by path, so that asking again (every lookup of a file asks) hashes the
// path once instead of matching every level of it. Each remembered decision carries the rules'
// generation it was made under; every change of the rules raises the generation, so an older
// decision is never answered again. The rules change by a stored directory matcher and by a
// directory's move (move_dir_rules): the global matcher is fixed for the tracker's life, a
// directory's matcher is otherwise never replaced or dropped, and a repository reset drops the
// whole tracker (KivoData::clear_ignore_tracker) and with it what it remembered. The memo is
// cleared whole when it grows past kMaxDecisions paths.
//
// Thread-safe: the component tree is guarded by a reader-writer mutex (decisions share it, a
// store takes it alone, neither blocks on anything else while holding it); the probed set and the
// memo are concurrent maps. Matchers are immutable and shared, so a decision uses them after
// letting the mutex go. A probe stores a directory's matcher at most once and never replaces it;
// only a move does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "data/ignore/gitignore_matcher.h"
#include "data/kv_cache.h"
#include "support/mutex.h"
#include "support/sharded_map.h"

namespace kivo::data {

class IgnoreTracker {
 public:
  explicit IgnoreTracker(std::shared_ptr<const GitignoreMatcher> global_matcher)
      : global_matcher_(std::move(global_matcher)),
        global_rules_(global_matcher_ != nullptr && global_matcher_->num_ignores() > 0) {}
  IgnoreTracker(const IgnoreTracker&) = delete;
  IgnoreTracker& operator=(const IgnoreTracker&) = delete;

  // Whether the repository-relative `path` is ignored: the directories above it deepest first,
  // then the global rules; the first decision wins. No I/O; time linear in the path's length.
  bool is_ignored(std::string_view path, bool is_dir) const;
  // False when is_ignored answers false for every path: no directory's rules were stored and no
  // global rule ignores (whitelists alone cannot). Then a question is answered without the memo.
  bool may_ignore() const {
    return global_rules_ || generation_.load(std::memory_order_acquire) != 0;
  }

  // Whether `path`, at or below the directory `to` that the directory `from` is moving to, is
  // ignored there once moved: the directories at and below `to` are asked the rules read for the
  // ones at and below `from` (their ignore files move with them), those above `to` their own.
  // Nothing is remembered: the rules are not yet where the move puts them.
  bool is_ignored_moved(std::string_view path, bool is_dir, std::string_view from,
                        std::string_view to) const;
  // Once the directory `from` has moved to `to`: the directories at and below `to` have the rules
  // and the probed marks that those at and below `from` had, and nothing else (what was known
  // there belonged to names that are gone). `from` keeps its own, as a removed directory does.
  void move_dir_rules(std::string_view from, std::string_view to);

  // Keeps `matcher` for `dir` unless the directory already has one; true when it was stored.
  bool add_dir_matcher(std::string dir, GitignoreMatcher matcher);
  bool has_dir_matcher(std::string_view dir) const;

  // Marks `dir` probed; true when it was not probed before.
  bool mark_probed(std::string dir);
  bool is_probed(std::string_view dir) const;

  const std::shared_ptr<const GitignoreMatcher>& global_matcher() const { return global_matcher_; }

  // Decisions that matched every level of their path (none remembered, parent not known clear).
  std::uint64_t whole_path_decisions() const {
    return whole_path_decisions_.load(std::memory_order_relaxed);
  }

  // Paths whose decisions are remembered at most; past that the memo starts again empty. At about
  // a hundred bytes a path, a few megabytes per repository.
  static constexpr std::size_t kMaxDecisions = 1 << 15;

 private:
  // The decisions remembered for one path under `generation`: -1 not made, else 0 or 1, for the
  // path as a file and as a directory.
  // `clear_as_dir`: as a directory, no rule of any matcher matched the path or any of its
  // parents, so a name below it is decided by the rules' answers for that name's level alone.
  struct Decision {
    std::uint64_t generation = 0;
    std::int8_t as_file = -1;
    std::int8_t as_dir = -1;
    bool clear_as_dir = false;
  };

  // The decision itself, from the matchers: what is_ignored answers when nothing is remembered.
  bool decide(std::string_view path, bool is_dir) const;
  // The decision of a path whose parent is clear (as above, the top always is): the matchers of
  // the directories above it, deepest first, then the global one, each asked about the path's
  // own level only. None when the path is not a plain one ("", a "/" at either end or doubled);
  // else whether it is ignored and whether it is itself clear.
  struct LevelDecision {
    bool ignored = false;
    bool clear = false;
  };
  std::optional<LevelDecision> decide_below_clear(std::string_view path, bool is_dir) const;
  void remember(std::string_view path, bool is_dir, std::uint64_t generation, bool ignored,
                bool clear) const;
  // The matchers of the directories above `path` (each a prefix of it ending before a "/", the
  // top's empty), shallowest first, each with where its directory's name ends in `path` (past
  // the "/" with `past_slash`, where the text it tests begins). One walk down the path under one
  // shared hold; a missing node means no directory below it has a matcher either.
  using MatchersAbove =
      std::vector<std::pair<std::size_t, std::shared_ptr<const GitignoreMatcher>>>;
  void collect_matchers_above(std::string_view path, bool past_slash, MatchersAbove& found) const;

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
  // The node of `dir`; null when there is none (the top has none: its matcher is top_matcher_).
  const Node* node_of(std::string_view dir) const REQUIRES_SHARED(mu_);
  // Where the matcher of `dir` is kept, its node and those above it made when missing.
  std::shared_ptr<const GitignoreMatcher>* matcher_slot(std::string_view dir) REQUIRES(mu_);
  // The directories at and below the node `top` that have a matcher, each with its path below
  // `top` ("" for `top` itself, else starting with "/").
  std::vector<std::pair<std::string, std::shared_ptr<const GitignoreMatcher>*>> matchers_below(
      NodeId top) REQUIRES(mu_);

  mutable support::SharedMutex mu_;
  NodeMap nodes_ GUARDED_BY(mu_);
  std::shared_ptr<const GitignoreMatcher> top_matcher_ GUARDED_BY(mu_);
  NodeId next_id_ GUARDED_BY(mu_) = kTop + 1;
  // Raised under mu_ held alone with every store, so a decision that read it before taking mu_
  // shared saw every matcher stored under that generation.
  std::atomic<std::uint64_t> generation_{0};
  // Both are asked on every full lookup, by a view of the path (std::equal_to<> compares it with
  // the key as it is): no copy of a deep path is made for the look.
  mutable support::ShardedMap<std::string, Decision, KeyedStringHash, std::equal_to<>> decisions_;
  mutable std::atomic<std::size_t> decisions_stored_{0};  // paths added since the last clearing
  mutable std::atomic<std::uint64_t> whole_path_decisions_{0};
  support::ShardedMap<std::string, std::monostate, KeyedStringHash, std::equal_to<>> probed_dirs_;
  const std::shared_ptr<const GitignoreMatcher> global_matcher_;
  const bool global_rules_;  // the global matcher has a rule that ignores
};

}  // namespace kivo::data
