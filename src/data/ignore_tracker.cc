#include "data/ignore_tracker.h"

#include <mutex>
#include <utility>
#include <vector>

#include "data/ignore/ignore_rules.h"

namespace kivo::data {

std::size_t IgnoreTracker::NodeKeyHash::operator()(const NodeKeyView& k) const {
  const std::size_t h = name_hash(k.name);
  return h ^ (static_cast<std::size_t>(k.parent) * 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
}

const IgnoreTracker::Node* IgnoreTracker::child(NodeId parent, std::string_view name) const {
  auto it = nodes_.find(NodeKeyView{parent, name});
  return it == nodes_.end() ? nullptr : &it->second;
}

std::shared_ptr<const GitignoreMatcher> IgnoreTracker::matcher_of(std::string_view dir) const {
  if (dir.empty()) return top_matcher_;
  const Node* node = node_of(dir);
  return node == nullptr ? nullptr : node->matcher;
}

const IgnoreTracker::Node* IgnoreTracker::node_of(std::string_view dir) const {
  if (dir.empty()) return nullptr;
  NodeId parent = kTop;
  for (std::size_t start = 0;;) {
    const std::size_t slash = dir.find('/', start);
    const Node* node = child(parent, dir.substr(start, slash - start));
    if (node == nullptr || slash == std::string_view::npos) return node;
    parent = node->id;
    start = slash + 1;
  }
}

std::shared_ptr<const GitignoreMatcher>* IgnoreTracker::matcher_slot(std::string_view dir) {
  if (dir.empty()) return &top_matcher_;
  NodeId parent = kTop;
  for (std::size_t start = 0;;) {
    const std::size_t slash = dir.find('/', start);
    const std::string_view name = dir.substr(start, slash - start);
    auto it = nodes_.find(NodeKeyView{parent, name});
    if (it == nodes_.end()) {
      it = nodes_.emplace(NodeKey{parent, std::string(name)}, Node{next_id_++, nullptr}).first;
    }
    if (slash == std::string_view::npos) return &it->second.matcher;
    parent = it->second.id;
    start = slash + 1;
  }
}

std::vector<std::pair<std::string, std::shared_ptr<const GitignoreMatcher>*>>
IgnoreTracker::matchers_below(NodeId top) {
  // The nodes keep no list of their children: each level is found in one pass over them all,
  // which are only the directories with rules and those above them.
  std::vector<std::pair<std::string, std::shared_ptr<const GitignoreMatcher>*>> found;
  std::unordered_map<NodeId, std::string> level{{top, std::string()}};
  while (!level.empty()) {
    std::unordered_map<NodeId, std::string> next;
    for (auto& [key, node] : nodes_) {
      auto above = level.find(key.parent);
      if (above == level.end()) continue;
      std::string below = above->second + "/" + key.name;
      if (node.matcher != nullptr) found.emplace_back(below, &node.matcher);
      next.emplace(node.id, std::move(below));
    }
    level = std::move(next);
  }
  return found;
}

bool IgnoreTracker::is_ignored(std::string_view path, bool is_dir) const {
  // Read before the matchers: a store after this raises it, and the decision made here is then
  // remembered under an older generation than any later question reads.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  // No rules anywhere (generation 0 stored none): every path is kept, nothing to remember.
  if (generation == 0 && !global_rules_) return false;
  std::int8_t known = -1;
  decisions_.get(path, [&](const Decision& d) {
    if (d.generation == generation) known = is_dir ? d.as_dir : d.as_file;
  });
  if (known >= 0) return known == 1;
  // A path below a directory whose decision found no rule matching at any level needs only its
  // own level decided: a walk down a deep path (each name looked up or made below the one
  // before) then costs its length, where deciding every level again for each name would cost
  // its square.
  const std::size_t slash = path.rfind('/');
  bool parent_clear = slash == std::string_view::npos;  // the top matches no rule
  if (!parent_clear) {
    decisions_.get(path.substr(0, slash), [&](const Decision& d) {
      parent_clear = d.generation == generation && d.clear_as_dir;
    });
  }
  if (parent_clear) {
    if (std::optional<LevelDecision> level = decide_below_clear(path, is_dir)) {
      remember(path, is_dir, generation, level->ignored, level->clear);
      return level->ignored;
    }
  }
  whole_path_decisions_.fetch_add(1, std::memory_order_relaxed);
  const bool ignored = decide(path, is_dir);
  remember(path, is_dir, generation, ignored, false);
  return ignored;
}

std::optional<IgnoreTracker::LevelDecision> IgnoreTracker::decide_below_clear(std::string_view path,
                                                                              bool is_dir) const {
  if (path.empty() || path.front() == '/' || path.back() == '/' ||
      path.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  // The matchers above the path, shallowest first, with where the text each one tests begins.
  thread_local MatchersAbove found;
  struct Clear {
    ~Clear() { found.clear(); }
  } clear_on_return;
  collect_matchers_above(path, true, found);
  // Every level above this one matched nothing in any of them, so each decides the path by its
  // own level, and the deepest directory with an answer decides, the global rules last.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    const IgnoreMatch m = it->second->matched(path.substr(it->first), is_dir);
    if (m != IgnoreMatch::None) return LevelDecision{m == IgnoreMatch::Ignore, false};
  }
  const IgnoreMatch m =
      global_matcher_ != nullptr ? global_matcher_->matched(path, is_dir) : IgnoreMatch::None;
  return LevelDecision{m == IgnoreMatch::Ignore, m == IgnoreMatch::None && is_dir};
}

void IgnoreTracker::collect_matchers_above(std::string_view path, bool past_slash,
                                           MatchersAbove& found) const {
  found.clear();
  support::ReaderLock lock(mu_);
  if (top_matcher_ != nullptr) found.emplace_back(0, top_matcher_);
  NodeId parent = kTop;
  for (std::size_t start = 0, slash = path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = path.find('/', start)) {
    const Node* node = child(parent, path.substr(start, slash - start));
    if (node == nullptr) break;
    // A path starting with "/" names no directory of its own before that "/": the top's
    // matcher is already in.
    if (node->matcher != nullptr && slash > 0) {
      found.emplace_back(past_slash ? slash + 1 : slash, node->matcher);
    }
    parent = node->id;
  }
}

void IgnoreTracker::remember(std::string_view path, bool is_dir, std::uint64_t generation,
                             bool ignored, bool clear) const {
  if (decisions_stored_.load(std::memory_order_relaxed) >= kMaxDecisions) {
    // Whoever sees the limit first clears; a path added meanwhile is merely asked again later.
    if (decisions_stored_.exchange(0, std::memory_order_relaxed) >= kMaxDecisions) {
      decisions_.retain([](const std::string&, const Decision&) { return false; });
    }
  }
  const std::int8_t value = ignored ? 1 : 0;
  decisions_.insert_if_absent(
      std::string(path), [&] { return Decision{generation}; },
      [&](Decision& d, bool fresh) {
        if (fresh) decisions_stored_.fetch_add(1, std::memory_order_relaxed);
        // A newer generation's decisions stay; an older one's give way.
        if (d.generation > generation) return;
        if (d.generation < generation) d = Decision{generation};
        (is_dir ? d.as_dir : d.as_file) = value;
        if (is_dir) d.clear_as_dir = clear;
      });
}

bool IgnoreTracker::decide(std::string_view path, bool is_dir) const {
  // The matchers of the directories above `path`, shallowest first, by the length of the name.
  //
  // The list is a per-thread buffer kept between calls: at a few thousand components a fresh one
  // on each call, with the decision's own allocations, passes the allocator's trim threshold and
  // every decision paid page faults for it (measured 3x at 2,048 components).
  thread_local MatchersAbove found;
  struct Clear {
    ~Clear() { found.clear(); }  // drops the references; the capacity stays
  } clear_on_return;
  collect_matchers_above(path, false, found);

  // ignore_match_path asks for those directories deepest first, so a cursor walking `found`
  // backwards answers each in constant time. A name that is not such a prefix (or one asked out
  // of order) is looked up on its own.
  std::size_t cursor = found.size();
  const DirMatcherLookup lookup =
      [&](std::string_view dir) -> std::shared_ptr<const GitignoreMatcher> {
    const std::size_t len = dir.size();
    const bool enclosing =
        len == 0 || (dir.data() == path.data() && len < path.size() && path[len] == '/');
    if (!enclosing) {
      support::ReaderLock lock(mu_);
      return matcher_of(dir);
    }
    if (cursor < found.size() && found[cursor].first <= len) cursor = found.size();
    while (cursor > 0 && found[cursor - 1].first > len) --cursor;
    return cursor > 0 && found[cursor - 1].first == len ? found[cursor - 1].second : nullptr;
  };
  return ignore_match_path(lookup, global_matcher_.get(), path, is_dir);
}

bool IgnoreTracker::is_ignored_moved(std::string_view path, bool is_dir, std::string_view from,
                                     std::string_view to) const {
  const DirMatcherLookup lookup =
      [&](std::string_view dir) -> std::shared_ptr<const GitignoreMatcher> {
    support::ReaderLock lock(mu_);
    if (dir.size() < to.size() || !dir.starts_with(to) ||
        (dir.size() > to.size() && dir[to.size()] != '/')) {
      return matcher_of(dir);
    }
    return matcher_of(std::string(from) + std::string(dir.substr(to.size())));
  };
  return ignore_match_path(lookup, global_matcher_.get(), path, is_dir);
}

void IgnoreTracker::move_dir_rules(std::string_view from, std::string_view to) {
  if (from.empty() || to.empty() || from == to) return;
  auto below = [](std::string_view path, std::string_view dir) {
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
  };
  // The probed marks first: a probe at the new names between the two steps reads the ignore files
  // that moved there, which hold what the rules moved along do.
  std::vector<std::string> probed;
  probed_dirs_.for_each([&](const std::string& dir, const std::monostate&) {
    if (below(dir, from)) probed.push_back(std::string(to) + dir.substr(from.size()));
  });
  probed_dirs_.retain(
      [&](const std::string& dir, const std::monostate&) { return !below(dir, to); });
  for (std::string& dir : probed) mark_probed(std::move(dir));

  support::WriterLock lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<const GitignoreMatcher>>> moved;
  if (const Node* node = node_of(from)) {
    if (node->matcher != nullptr) moved.emplace_back(std::string(), node->matcher);
    for (auto& [path, slot] : matchers_below(node->id)) moved.emplace_back(path, *slot);
  }
  bool changed = !moved.empty();
  if (const Node* node = node_of(to)) {
    std::vector<std::shared_ptr<const GitignoreMatcher>*> slots{matcher_slot(to)};
    for (auto& [path, slot] : matchers_below(node->id)) slots.push_back(slot);
    for (std::shared_ptr<const GitignoreMatcher>* slot : slots) {
      changed = changed || *slot != nullptr;
      slot->reset();
    }
  }
  for (auto& [path, matcher] : moved) {
    const std::string dir = std::string(to) + path;
    *matcher_slot(dir) =
        std::make_shared<const GitignoreMatcher>(ignore_matcher_root(dir), matcher->rules());
  }
  // Under the hold, as for a store: a decision that reads the new generation sees the moved rules.
  if (changed) generation_.fetch_add(1, std::memory_order_release);
}

bool IgnoreTracker::add_dir_matcher(std::string dir, GitignoreMatcher matcher) {
  support::WriterLock lock(mu_);
  std::shared_ptr<const GitignoreMatcher>* slot = matcher_slot(dir);
  if (*slot != nullptr) return false;
  *slot = std::make_shared<const GitignoreMatcher>(std::move(matcher));
  // Under the hold: a decision that reads the new generation takes mu_ after this store.
  generation_.fetch_add(1, std::memory_order_release);
  return true;
}

bool IgnoreTracker::has_dir_matcher(std::string_view dir) const {
  support::ReaderLock lock(mu_);
  return matcher_of(dir) != nullptr;
}

bool IgnoreTracker::mark_probed(std::string dir) {
  return probed_dirs_.insert_if_absent(std::move(dir), [] { return std::monostate{}; });
}

bool IgnoreTracker::is_probed(std::string_view dir) const {
  return probed_dirs_.get(dir, [](const std::monostate&) {});
}

}  // namespace kivo::data
