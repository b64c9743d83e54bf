// IgnoreTracker: its decisions against the per-directory query form over the same matchers, on
// random trees, also when asked again between stores (the remembered decisions); storing once;
// concurrent stores and decisions.

#include "data/ignore_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/ignore/ignore_rules.h"

namespace kivo::data {
namespace {

GitignoreMatcher matcher_for(const std::string& dir, std::string_view text) {
  GitignoreBuilder builder(ignore_matcher_root(dir));
  add_ignore_rules(builder, text, "test");
  return std::move(builder).build();
}

TEST(IgnoreTrackerTest, DecidesAsTheQueryFormOnRandomTrees) {
  // Rules of every kind the decision treats apart: plain names, anchored ones, fixed and
  // spanning paths, directory-only rules and whitelists; an empty file included.
  const std::vector<std::string_view> rules = {"*.o",  "a",   "!b",   "c/",    "/a",  "a/**/c",
                                               "**/b", "b/c", "!*.o", "*",     "!a/", "c/**",
                                               "a*",   "",    "!c",   "**/c/a"};
  const std::vector<std::string_view> names = {"a", "b", "c", "x.o", ""};
  auto global = build_global_matcher(DEFAULT_KIVOIGNORE);
  std::mt19937 rng(1234);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto random_path = [&](std::size_t max_depth) {
    std::string path;
    const std::size_t depth = 1 + pick(max_depth);
    for (std::size_t i = 0; i < depth; ++i) {
      if (i > 0) path += '/';
      path += names[pick(names.size() - (i + 1 == depth ? 1 : 0))];
    }
    return path;
  };

  int ignored = 0;
  int decisions = 0;
  for (int tree = 0; tree < 40; ++tree) {
    IgnoreTracker tracker(global);
    std::map<std::string, std::shared_ptr<const GitignoreMatcher>> by_name;
    for (int d = 0; d < 12; ++d) {
      std::string dir = pick(6) == 0 ? std::string() : random_path(5);
      std::string text;
      for (std::size_t r = pick(4); r > 0; --r) {
        text += std::string(rules[pick(rules.size())]) + "\n";
      }
      const bool fresh = by_name.count(dir) == 0;
      if (fresh) by_name[dir] = std::make_shared<const GitignoreMatcher>(matcher_for(dir, text));
      EXPECT_EQ(tracker.add_dir_matcher(dir, matcher_for(dir, text)), fresh) << dir;
    }
    const DirMatcherQuery query = [&](std::string_view dir, std::string_view tested, bool is_dir) {
      auto it = by_name.find(std::string(dir));
      return it == by_name.end() ? IgnoreMatch::None
                                 : it->second->matched_path_or_any_parents(tested, is_dir);
    };
    for (int p = 0; p < 200; ++p) {
      const std::string path = random_path(7);
      const bool is_dir = pick(2) == 0;
      const bool expected = ignore_match_path(query, global.get(), path, is_dir);
      EXPECT_EQ(tracker.is_ignored(path, is_dir), expected)
          << "tree " << tree << " path \"" << path << "\" is_dir " << is_dir;
      ignored += expected ? 1 : 0;
      ++decisions;
    }
    for (const auto& [dir, m] : by_name) EXPECT_TRUE(tracker.has_dir_matcher(dir)) << dir;
  }
  // Both outcomes are well represented, so agreement is not agreement on a constant.
  EXPECT_GT(ignored, decisions / 10);
  EXPECT_LT(ignored, decisions * 9 / 10);
}

TEST(IgnoreTrackerTest, AWalkDownDecidesEveryLevelAsTheQueryForm) {
  // Each path asked level by level from the top, as lookups walking down it ask: the levels below
  // a directory no rule matched are decided by their own level alone, and must agree with the
  // whole decision, whichever kind of rule (or directory) matches first further down.
  const std::vector<std::pair<std::string, std::string_view>> stores = {{"", "b/\n!x.o\n"},
                                                                        {"a", "**/c/x.o\nd/e\n"},
                                                                        {"a/b", "!*.o\n"},
                                                                        {"q", "*\n"},
                                                                        {"a/d", "/e/\n"}};
  const std::vector<std::string> paths = {
      "a/b/x.o", "a/c/x.o",       "a/d/e",       "a/d/e/f", "a/x/c/x.o", "q/r/s",      "x.o",
      "c/b/x",   "c/d/.direnv/y", "a/b/c/x.o/y", "b",       "d/.hg/x",   "a/d/e/x.swp"};
  auto global = build_global_matcher(DEFAULT_KIVOIGNORE);
  for (std::size_t with = 0; with <= stores.size(); ++with) {
    IgnoreTracker tracker(global);
    std::map<std::string, std::shared_ptr<const GitignoreMatcher>> stored;
    for (std::size_t s = 0; s < with; ++s) {
      const auto& [dir, text] = stores[s];
      stored[dir] = std::make_shared<const GitignoreMatcher>(matcher_for(dir, text));
      ASSERT_TRUE(tracker.add_dir_matcher(dir, matcher_for(dir, text)));
    }
    const DirMatcherQuery query = [&](std::string_view dir, std::string_view tested, bool is_dir) {
      auto it = stored.find(std::string(dir));
      return it == stored.end() ? IgnoreMatch::None
                                : it->second->matched_path_or_any_parents(tested, is_dir);
    };
    for (const std::string& path : paths) {
      for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        const std::string level = path.substr(0, end);
        for (const bool is_dir : {true, false}) {
          // Asked as a file first at the last level only: a directory's memo is what a level
          // below it reads.
          if (!is_dir && end != std::string::npos) continue;
          EXPECT_EQ(tracker.is_ignored(level, is_dir),
                    ignore_match_path(query, global.get(), level, is_dir))
              << with << " stores, \"" << level << "\" is_dir " << is_dir;
        }
        if (end == std::string::npos) break;
      }
    }
  }
}

TEST(IgnoreTrackerTest, AWalkDownADeepPathDecidesEachNameByItsOwnLevel) {
  // 2,000 levels asked from the top, each as a directory (a mkdir -p): every level below one
  // that no rule matched is decided without matching the levels above it again.
  IgnoreTracker tracker(build_global_matcher(DEFAULT_KIVOIGNORE));
  ASSERT_TRUE(tracker.add_dir_matcher("", matcher_for("", "*.o\n")));
  std::string path = "top";
  for (int level = 0; level < 2000; ++level) {
    if (level > 0) path += "/d";
    EXPECT_FALSE(tracker.is_ignored(path, true)) << level;
  }
  EXPECT_TRUE(tracker.is_ignored(path + "/.hg", true));
  EXPECT_TRUE(tracker.is_ignored(path + "/x.o", false));
  EXPECT_EQ(tracker.whole_path_decisions(), 0u);
}

TEST(IgnoreTrackerTest, ARememberedDecisionFollowsEveryStore) {
  // The same paths asked before and after each store, as files and as directories, twice each
  // (the second from the memo): every answer is the query form's over the matchers stored so far.
  auto global = build_global_matcher(DEFAULT_KIVOIGNORE);
  const std::vector<std::pair<std::string, std::string_view>> stores = {
      {"a/b", "*.o\n"},  {"", "!x.o\nb/\n"}, {"a", "**/c/x.o\n"},
      {"a/b/c", "!*\n"}, {"q", "*\n"},       {"a/b/c/d", "x.o\n"}};
  const std::vector<std::string> paths = {"a/b/x.o",   "a/b/c/x.o", "a/b/c/d/x.o", "a/b",
                                          "a/b/c/d/y", "x.o",       "q/r/s",       "a/b/c"};
  IgnoreTracker tracker(global);
  std::map<std::string, std::shared_ptr<const GitignoreMatcher>> stored;
  const DirMatcherQuery query = [&](std::string_view dir, std::string_view tested, bool is_dir) {
    auto it = stored.find(std::string(dir));
    return it == stored.end() ? IgnoreMatch::None
                              : it->second->matched_path_or_any_parents(tested, is_dir);
  };
  int changed = 0;
  std::map<std::pair<std::string, bool>, bool> last;
  for (std::size_t s = 0; s <= stores.size(); ++s) {
    if (s > 0) {
      const auto& [dir, text] = stores[s - 1];
      stored[dir] = std::make_shared<const GitignoreMatcher>(matcher_for(dir, text));
      ASSERT_TRUE(tracker.add_dir_matcher(dir, matcher_for(dir, text))) << dir;
    }
    for (const std::string& path : paths) {
      for (const bool is_dir : {false, true}) {
        const bool expected = ignore_match_path(query, global.get(), path, is_dir);
        for (int ask = 0; ask < 2; ++ask) {
          EXPECT_EQ(tracker.is_ignored(path, is_dir), expected)
              << "after " << s << " stores, \"" << path << "\" is_dir " << is_dir << " ask " << ask;
        }
        auto [it, fresh] = last.try_emplace({path, is_dir}, expected);
        if (!fresh && it->second != expected) ++changed;
        it->second = expected;
      }
    }
  }
  // The stores do turn decisions already made (and remembered) both ways.
  EXPECT_GE(changed, 6);
}

TEST(IgnoreTrackerTest, MayIgnoreNothingOnlyWhileNoRuleCanIgnore) {
  // A global file of whitelists alone (every global matcher has "!.kivoignore") ignores nothing,
  // so the tracker answers without deciding; one ignoring rule, global or stored, and the answers
  // are the query form's again.
  struct Case {
    std::optional<std::string_view> global;
    std::optional<std::pair<std::string, std::string_view>> store;
    bool may_ignore;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"!keep.o\n", std::nullopt, false},
      {"*.swp\n", std::nullopt, true},
      {std::nullopt, std::pair<std::string, std::string_view>{"a", "*.o\n"}, true},
      {"", std::pair<std::string, std::string_view>{"", "a/\n"}, true},
  };
  const std::vector<std::string> paths = {"x.swp", "a/x.o", "a/b/c.o", "a", "keep.o"};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    auto global = k.global ? build_global_matcher(*k.global) : nullptr;
    IgnoreTracker tracker(global);
    std::shared_ptr<const GitignoreMatcher> stored;
    if (k.store) {
      stored =
          std::make_shared<const GitignoreMatcher>(matcher_for(k.store->first, k.store->second));
      ASSERT_TRUE(
          tracker.add_dir_matcher(k.store->first, matcher_for(k.store->first, k.store->second)));
    }
    EXPECT_EQ(tracker.may_ignore(), k.may_ignore) << "case " << c;
    const DirMatcherQuery query = [&](std::string_view dir, std::string_view tested, bool is_dir) {
      return stored && dir == k.store->first ? stored->matched_path_or_any_parents(tested, is_dir)
                                             : IgnoreMatch::None;
    };
    int ignored = 0;
    for (const std::string& path : paths) {
      for (const bool is_dir : {false, true}) {
        const bool expected = ignore_match_path(query, global.get(), path, is_dir);
        EXPECT_EQ(tracker.is_ignored(path, is_dir), expected)
            << "case " << c << " \"" << path << "\" is_dir " << is_dir;
        ignored += expected ? 1 : 0;
      }
    }
    // Every case that may ignore does ignore some of the paths.
    EXPECT_EQ(ignored > 0, k.may_ignore) << "case " << c;
  }
}

TEST(IgnoreTrackerTest, DecisionsStayRightPastTheMemoLimit) {
  IgnoreTracker tracker(nullptr);
  const std::size_t count = IgnoreTracker::kMaxDecisions + 100;
  auto path = [](std::size_t i) { return "p" + std::to_string(i) + "/x"; };
  for (std::size_t i = 0; i < count; ++i) ASSERT_FALSE(tracker.is_ignored(path(i), false)) << i;
  ASSERT_TRUE(tracker.add_dir_matcher("", matcher_for("", "x\n")));
  for (std::size_t i = 0; i < count; i += 997) EXPECT_TRUE(tracker.is_ignored(path(i), false)) << i;
  EXPECT_TRUE(tracker.is_ignored(path(count - 1), false));
}

TEST(IgnoreTrackerTest, NoDecisionIsOlderThanTheStoresBeforeIt) {
  // A writer stores one matcher after another and publishes how many it stored; it stores the
  // next only once a reader has asked about that directory (so a "not ignored" is remembered
  // first). Readers keep asking about the directories around the count while the stores race
  // them, and every store published before a question must be in its answer.
  IgnoreTracker tracker(nullptr);
  constexpr int kDirs = 300;
  auto dir = [](int i) { return "d" + std::to_string(i); };
  std::atomic<int> published{0};
  std::atomic<int> asked{-1};  // the highest directory a reader asked about before its store
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (;;) {
        const int done = published.load(std::memory_order_acquire);
        for (int i = std::max(0, done - 2); i < std::min(kDirs, done + 2); ++i) {
          const bool ignored = tracker.is_ignored(dir(i) + "/f.txt", false);
          if (i < done && !ignored) stale.fetch_add(1);
          if (i == done) {
            int seen = asked.load();
            while (seen < i && !asked.compare_exchange_weak(seen, i)) {
            }
          }
        }
        if (done == kDirs) return;
      }
    });
  }
  for (int i = 0; i < kDirs; ++i) {
    while (asked.load() < i) std::this_thread::yield();
    tracker.add_dir_matcher(dir(i), matcher_for(dir(i), "*.txt\n"));
    published.store(i + 1, std::memory_order_release);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  for (int i = 0; i < kDirs; ++i) EXPECT_TRUE(tracker.is_ignored(dir(i) + "/f.txt", false)) << i;
}

TEST(IgnoreTrackerTest, AMovedDirectoryTakesTheRulesReadBelowItsOldName) {
  // The moved directory "a" and "a/s" had rules; "b" and "b/s" had others, read before the
  // directory there went. The top's rules stay where they are.
  const std::vector<std::pair<std::string, std::string_view>> before = {
      {"", "/b/gen\n*.o\n"}, {"a", "*.log\n"}, {"a/s", "!keep.log\nbuild/\n"},
      {"a2", "*.c\n"},       {"b", "*.tmp\n"}, {"b/s", "*\n"}};
  const std::vector<std::pair<std::string, std::string_view>> moved = {
      {"", "/b/gen\n*.o\n"}, {"a", "*.log\n"}, {"a/s", "!keep.log\nbuild/\n"},
      {"a2", "*.c\n"},       {"b", "*.log\n"}, {"b/s", "!keep.log\nbuild/\n"}};
  auto global = build_global_matcher(DEFAULT_KIVOIGNORE);
  IgnoreTracker tracker(global);
  IgnoreTracker expected(global);
  for (const auto& [dir, text] : before) {
    ASSERT_TRUE(tracker.add_dir_matcher(dir, matcher_for(dir, text)));
  }
  for (const auto& [dir, text] : moved) {
    ASSERT_TRUE(expected.add_dir_matcher(dir, matcher_for(dir, text)));
  }
  for (const std::string dir : {"", "a", "a/s", "a/t", "a2", "b", "b/s", "b/old"}) {
    tracker.mark_probed(dir);
  }
  const std::vector<std::string> paths = {
      "b/x.log", "b/x.tmp", "b/s/x.log", "b/s/keep.log", "b/s/y",   "b/s/build/o", "b/s/t/build",
      "b/gen",   "b/x.o",   "b/x.c",     "b2/x.c",       "a/x.log", "a/x.tmp",     "a/s/keep.log"};
  // Asked before the move too: a decision remembered then is not answered after it.
  for (const std::string& path : paths) (void)tracker.is_ignored(path, false);
  EXPECT_TRUE(tracker.is_ignored("b/x.tmp", false));
  for (const std::string& path : paths) {
    for (const bool is_dir : {false, true}) {
      EXPECT_EQ(tracker.is_ignored_moved(path, is_dir, "a", "b"), expected.is_ignored(path, is_dir))
          << "before the move, \"" << path << "\" is_dir " << is_dir;
    }
  }
  tracker.move_dir_rules("a", "b");
  for (const std::string& path : paths) {
    for (const bool is_dir : {false, true}) {
      EXPECT_EQ(tracker.is_ignored(path, is_dir), expected.is_ignored(path, is_dir))
          << "after the move, \"" << path << "\" is_dir " << is_dir;
    }
  }
  EXPECT_FALSE(tracker.is_ignored("b/x.tmp", false));
  EXPECT_TRUE(tracker.is_ignored("b/x.log", false));
  // The directories read below the old name count as read at the new one, and only those.
  for (const std::string dir : {"", "a", "a/s", "a/t", "a2", "b", "b/s", "b/t"}) {
    EXPECT_TRUE(tracker.is_probed(dir)) << dir;
  }
  EXPECT_FALSE(tracker.is_probed("b/old"));
  EXPECT_FALSE(tracker.is_probed("b2"));
}

// The rules known at a destination were read for the directory that left it: a directory moved
// there after that, with no rules of its own, is judged by none of them.
TEST(IgnoreTrackerTest, AMoveDropsTheRulesKnownAtItsDestination) {
  IgnoreTracker tracker(nullptr);
  ASSERT_TRUE(tracker.add_dir_matcher("a", matcher_for("a", "*.log\n")));
  ASSERT_TRUE(tracker.add_dir_matcher("a/s", matcher_for("a/s", "*.md\n")));
  tracker.move_dir_rules("a", "b");
  EXPECT_TRUE(tracker.is_ignored("b/x.log", false));
  EXPECT_TRUE(tracker.is_ignored("b/s/x.md", false));
  // Asked before the next move too: a decision remembered then is not answered after it.
  EXPECT_TRUE(tracker.is_ignored("a/x.log", false));
  EXPECT_TRUE(tracker.is_ignored("a/s/x.md", false));
  tracker.move_dir_rules("c", "a");
  EXPECT_FALSE(tracker.is_ignored("a/x.log", false));
  EXPECT_FALSE(tracker.is_ignored("a/s/x.md", false));
  EXPECT_FALSE(tracker.has_dir_matcher("a"));
  EXPECT_FALSE(tracker.has_dir_matcher("a/s"));
  EXPECT_TRUE(tracker.is_ignored("b/x.log", false));
}

// The rules of directories at every depth below the moved one go with it.
TEST(IgnoreTrackerTest, TheRulesOfEveryDepthBelowAMovedDirectoryMoveWithIt) {
  IgnoreTracker tracker(nullptr);
  const std::vector<std::string> dirs = {"a/b", "a/b/c", "a/b/c/d/e"};
  for (const std::string& dir : dirs) {
    const std::string rule = "*." + std::to_string(dir.size()) + "\n";
    ASSERT_TRUE(tracker.add_dir_matcher(dir, matcher_for(dir, rule)));
  }
  tracker.move_dir_rules("a", "z");
  for (const std::string& dir : dirs) {
    const std::string moved = "z" + dir.substr(1);
    EXPECT_TRUE(tracker.has_dir_matcher(moved)) << moved;
    EXPECT_TRUE(tracker.is_ignored(moved + "/x." + std::to_string(dir.size()), false)) << moved;
  }
  EXPECT_FALSE(tracker.is_ignored("z/x.3", false));
}

TEST(IgnoreTrackerTest, AMatcherIsStoredOnceAndDirectoriesAboveItHaveNone) {
  IgnoreTracker tracker(nullptr);
  EXPECT_TRUE(tracker.add_dir_matcher("a/b/c", matcher_for("a/b/c", "*.o\n")));
  EXPECT_FALSE(tracker.add_dir_matcher("a/b/c", matcher_for("a/b/c", "!*.o\n*\n")));
  EXPECT_TRUE(tracker.is_ignored("a/b/c/x.o", false));
  EXPECT_FALSE(tracker.is_ignored("a/b/c/y", false));
  EXPECT_FALSE(tracker.has_dir_matcher("a/b"));
  EXPECT_FALSE(tracker.has_dir_matcher("a"));
  EXPECT_FALSE(tracker.has_dir_matcher(""));
  EXPECT_FALSE(tracker.has_dir_matcher("a/b/c/d"));
  // A directory whose name only shares a prefix of the text is another directory.
  EXPECT_FALSE(tracker.has_dir_matcher("a/bb/c"));
  EXPECT_FALSE(tracker.is_ignored("a/b/cc/x.o", false));
  EXPECT_TRUE(tracker.add_dir_matcher("a/b", matcher_for("a/b", "y\n")));
  EXPECT_TRUE(tracker.is_ignored("a/b/c/y", false));
  EXPECT_TRUE(tracker.add_dir_matcher("", matcher_for("", "z\n")));
  EXPECT_FALSE(tracker.add_dir_matcher("", matcher_for("", "!z\n")));
  EXPECT_TRUE(tracker.is_ignored("q/z", true));
}

TEST(IgnoreTrackerTest, DecisionsRunAlongsideStores) {
  IgnoreTracker tracker(nullptr);
  constexpr int kDirs = 200;
  std::thread writer([&] {
    std::string dir;
    for (int i = 0; i < kDirs; ++i) {
      dir += (i == 0 ? "d" : "/d");
      tracker.add_dir_matcher(dir, matcher_for(dir, "x\n"));
    }
  });
  std::string path;
  for (int i = 0; i < kDirs; ++i) path += "d/";
  path += "x";
  // While the writer runs the answer may be either; once it is done it must be "ignored".
  for (int i = 0; i < 200; ++i) (void)tracker.is_ignored(path, false);
  writer.join();
  EXPECT_TRUE(tracker.is_ignored(path, false));
}

}  // namespace
}  // namespace kivo::data
