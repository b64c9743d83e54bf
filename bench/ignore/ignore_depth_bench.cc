// The cost of one ignore decision as the path gets deeper: paths of 256, 512, 1,024 and 2,048
// one-byte components (2,048 make a 4,095-byte path) with the same two-rule .gitignore in every
// directory, none of which decides, so every directory and then the global rules are asked.
// Prints the time per decision at each depth and the ratio to the depth before; a decision
// linear in depth doubles (the target is at most 2.5x per doubling).
//
// Rows: the look-up form (what entry operations use) with a look-up that costs nothing, and with
// a hash map of directories (whose hashing of every enclosing directory's name is itself
// quadratic in the depth, though cheap); a repository's IgnoreTracker holding those matchers
// (its own look-up, what KivoData::is_ignored runs); the query form, where each directory decides
// on its own; and a global rule of eleven "**" alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/ignore/ignore_rules.h"
#include "data/ignore_tracker.h"

namespace kivo::data {
namespace {

constexpr std::string_view kRules = "*.swp\ntmp/**/*.o\n";

// A tracker's map from directory to matcher, looked up by a view of the directory (no copy).
struct DirHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using DirMap = std::unordered_map<std::string, std::shared_ptr<const GitignoreMatcher>, DirHash,
                                  std::equal_to<>>;

struct Tree {
  std::string path;
  DirMap dirs;
  // The same matchers by the length of their directory ("" is 0; "d" is 1, "d/d" 3, ...): a
  // look-up that costs nothing, to show the decision's own cost.
  std::vector<std::shared_ptr<const GitignoreMatcher>> by_length;
};

Tree tree_of_depth(int depth) {
  Tree t;
  for (int i = 0; i < depth; ++i) {
    if (i > 0) t.path += '/';
    t.path += i + 1 == depth ? 'f' : 'd';
  }
  for (std::size_t slash = 0;; slash = t.path.find('/', slash + 1)) {
    const std::string dir = slash == 0 ? "" : t.path.substr(0, slash);
    GitignoreBuilder builder(ignore_matcher_root(dir));
    add_ignore_rules(builder, kRules, "bench");
    auto m = std::make_shared<const GitignoreMatcher>(std::move(builder).build());
    t.dirs[dir] = m;
    t.by_length.resize(std::max(t.by_length.size(), dir.size() + 1));
    t.by_length[dir.size()] = m;
    if (slash == std::string::npos) break;
  }
  return t;
}

// Seconds per call: the best of five batches, each at least 50 ms long.
double time_per_call(const std::function<bool()>& decide) {
  double best = 1e9;
  for (int batch = 0; batch < 5; ++batch) {
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> spent{};
    bool sink = false;
    do {
      sink ^= decide();
      ++calls;
      spent = std::chrono::steady_clock::now() - start;
    } while (spent.count() < 0.05);
    if (sink) std::fputs("", stdout);
    best = std::min(best, spent.count() / calls);
  }
  return best;
}

void row(const char* name, const std::function<std::function<bool()>(int)>& make) {
  std::printf("%-34s", name);
  double previous = 0;
  for (int depth : {256, 512, 1024, 2048}) {
    const double t = time_per_call(make(depth));
    if (previous > 0) {
      std::printf("  %5d: %9.1f us (x%.2f)", depth, t * 1e6, t / previous);
    } else {
      std::printf("  %5d: %9.1f us        ", depth, t * 1e6);
    }
    std::fflush(stdout);
    previous = t;
  }
  std::printf("\n");
}

int run() {
  auto global = build_global_matcher(DEFAULT_KIVOIGNORE);
  std::vector<std::shared_ptr<Tree>> trees;
  auto tree = [&](int depth) {
    auto t = std::make_shared<Tree>(tree_of_depth(depth));
    trees.push_back(t);
    return t;
  };
  row("look-up form, decision alone", [&](int depth) -> std::function<bool()> {
    auto t = tree(depth);
    DirMatcherLookup lookup = [t](std::string_view dir) -> std::shared_ptr<const GitignoreMatcher> {
      return dir.size() < t->by_length.size() ? t->by_length[dir.size()] : nullptr;
    };
    return [t, lookup, &global] { return ignore_match_path(lookup, global.get(), t->path, false); };
  });
  row("look-up form, with a hash map", [&](int depth) -> std::function<bool()> {
    auto t = tree(depth);
    DirMatcherLookup lookup = [t](std::string_view dir) -> std::shared_ptr<const GitignoreMatcher> {
      auto it = t->dirs.find(dir);
      return it == t->dirs.end() ? nullptr : it->second;
    };
    return [t, lookup, &global] { return ignore_match_path(lookup, global.get(), t->path, false); };
  });
  row("IgnoreTracker, rules in every dir", [&](int depth) -> std::function<bool()> {
    auto t = tree(depth);
    auto tracker = std::make_shared<IgnoreTracker>(global);
    for (const auto& [dir, matcher] : t->dirs) tracker->add_dir_matcher(dir, *matcher);
    return [t, tracker] { return tracker->is_ignored(t->path, false); };
  });
  row("query form, rules in every dir", [&](int depth) -> std::function<bool()> {
    auto t = tree(depth);
    DirMatcherQuery query = [t](std::string_view dir, std::string_view tested, bool is_dir) {
      auto it = t->dirs.find(dir);
      return it == t->dirs.end() ? IgnoreMatch::None
                                 : it->second->matched_path_or_any_parents(tested, is_dir);
    };
    return [t, query, &global] { return ignore_match_path(query, global.get(), t->path, false); };
  });
  auto stars = build_global_matcher("**/a/**/b/**/c/**/d/**/e/**/g/**/h/**/i/**/j/**/k/**\n");
  row("global rule of eleven \"**\"", [&](int depth) -> std::function<bool()> {
    auto t = tree(depth);
    DirMatcherLookup none = [](std::string_view) { return nullptr; };
    return [t, none, &stars] { return ignore_match_path(none, stars.get(), t->path, false); };
  });
  return 0;
}

}  // namespace
}  // namespace kivo::data

int main() { return kivo::data::run(); }
