/*
 * Checks the ignore-rule helpers: splitting rule text into lines, the shipped default text, the
 * guard rule appended to the global matcher, warnings for malformed lines, and the order in which
 * enclosing directories and the global rules decide a path. DirMatchersForTest holds per-directory
 * matchers for the tests and keeps in `asked` the directories it was queried for. The last test
 * draws random rules and paths over 300 seeded rounds and holds the look-up form of
 * ignore_match_path to reference_one, a slow decision that tests the path and then each parent on
 * its own.
 */
#include "data/ignore/ignore_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/ignore/dir_matchers_for_test.h"
#include "support/capture_layer.h"

namespace kivo::data {
namespace {

TEST(SplitRuleLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
  struct Split {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // Only a carriage return directly before a line feed is dropped, so "a\rb\r" stays one line with
  // both; "\r\n" gives a single empty line and "\n\n" two.
  const Split kSplits[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\r\n", {""}},
      {"a\rb\r", {"a\rb\r"}},
      {"\n\n", {"", ""}},
  };
  for (const Split& s : kSplits) EXPECT_EQ(split_rule_lines(s.text), s.lines) << s.text;
}

TEST(DefaultKivoignore, IsTheShippedTextWithItsRuleCount) {
  // Pins the shipped text so an edit to it is noticed here and in the rule counts below.
  EXPECT_EQ(DEFAULT_KIVOIGNORE.size(), 1148u);
  EXPECT_EQ(std::count(DEFAULT_KIVOIGNORE.begin(), DEFAULT_KIVOIGNORE.end(), '\n'), 67);
  EXPECT_TRUE(DEFAULT_KIVOIGNORE.ends_with("core\ncore.[0-9]*\n"));
  auto global = build_global_matcher(DEFAULT_KIVOIGNORE);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->root(), "/kivo/");
  // Two whitelists: the text's own "!.kivoignore" and the guard that build_global_matcher appends
  // after it.
  EXPECT_EQ(global->num_ignores() + global->num_whitelists(), 38u);
  EXPECT_EQ(global->num_whitelists(), 2u);
}

TEST(DefaultKivoignore, DecidesTheShippedExamples) {
  struct Example {
    std::string_view path;
    bool is_dir;
    bool ignored;
  };
  // ".idea/shelf" as a file is kept because its rule ends in "/" and matches directories only;
  // "x/.idea/shelf" is kept because a rule with an inner "/" is anchored at the top; "core.x" is
  // kept because "[0-9]" needs a digit.
  const Example kExamples[] = {
      {"a/.DS_Store", false, true},
      {"notes.txt", false, false},
      {".kivoignore", false, false},
      {".idea/shelf", true, true},
      {".idea/shelf/x/y.txt", false, true},
      {"x/.idea/shelf", true, false},
      {".idea/shelf", false, false},
      {"src/.main.c.swp", false, true},
      {"#draft#", false, true},
      {".#lock", false, true},
      {"core", false, true},
      {"core.1234", false, true},
      {"core.x", false, false},
      {"$RECYCLE.BIN/f", false, true},
      {"sub/.direnv/env", false, true},
  };
  auto global = build_global_matcher(DEFAULT_KIVOIGNORE);
  DirMatchersForTest none;
  for (const Example& e : kExamples) {
    EXPECT_EQ(none.ignored(global.get(), e.path, e.is_dir), e.ignored) << e.path;
  }
}

TEST(BuildGlobalMatcher, GuardRuleComesLastSoKivoignoreFilesStay) {
  // "*" alone would ignore ".kivoignore"; the guard comes after it and the later rule wins, so the
  // file stays at any depth.
  auto global = build_global_matcher("*\n");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->num_whitelists(), 1u);
  DirMatchersForTest none;
  EXPECT_TRUE(none.ignored(global.get(), "x"));
  EXPECT_FALSE(none.ignored(global.get(), ".kivoignore"));
  EXPECT_FALSE(none.ignored(global.get(), "a/.kivoignore"));

  // The same rule in a per-directory file wins over the guard, below that directory only.
  DirMatchersForTest dirs;
  // A per-directory matcher decides before the global rules are reached, so its "*" ignores
  // ".kivoignore" at "a" and below while the top's file is still left to the guard.
  dirs.add("a", "*\n");
  EXPECT_TRUE(dirs.ignored(global.get(), "a/.kivoignore"));
  EXPECT_TRUE(dirs.ignored(global.get(), "a/b/.kivoignore"));
  EXPECT_FALSE(dirs.ignored(global.get(), ".kivoignore"));
}

TEST(BuildGlobalMatcher, CrLfTextGivesTheSameRules) {
  auto lf = build_global_matcher("*.o\n!keep.o\nbuild/\n");
  // Same rules with CRLF endings: split_rule_lines drops the carriage returns, so the patterns and
  // counts match the LF text.
  auto crlf = build_global_matcher("*.o\r\n!keep.o\r\nbuild/\r\n");
  DirMatchersForTest none;
  for (std::string_view path : {"x.o", "keep.o", "build/y", "build", "other"}) {
    EXPECT_EQ(none.ignored(crlf.get(), path), none.ignored(lf.get(), path)) << path;
  }
  EXPECT_EQ(crlf->num_ignores(), lf->num_ignores());
  EXPECT_EQ(crlf->num_whitelists(), lf->num_whitelists());
  EXPECT_TRUE(none.ignored(crlf.get(), "build/y"));
}

TEST(AddIgnoreRules, WarnsAboutAnInvalidLineAndKeepsTheOthers) {
  support::trace::ScopedCapture capture(support::trace::Level::Warn);
  GitignoreBuilder builder("/kivo/");
  // The warning names the line without its "\r", and the valid lines on both sides of it are still
  // added: one ignore, one whitelist.
  add_ignore_rules(builder, "*.o\r\nbad[\r\n!keep.o\n", "kivoignore");
  GitignoreMatcher m = std::move(builder).build();
  EXPECT_EQ(m.num_ignores(), 1u);
  EXPECT_EQ(m.num_whitelists(), 1u);

  auto warnings = capture->events_with_message("skipping malformed .kivoignore rule");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, support::trace::Level::Warn);
  EXPECT_EQ(warnings[0].target, "kivo_core::kivo_data");
  EXPECT_EQ(warnings[0].field_text("source"), "kivoignore");
  EXPECT_EQ(warnings[0].field_text("line"), "bad[");
  EXPECT_EQ(warnings[0].field_text("err"),
            "invalid glob 'bad[': unclosed character class; missing ']'");
}

TEST(IgnoreMatchPath, AsksEnclosingDirectoriesDeepestFirstThenTheGlobalRules) {
  DirMatchersForTest dirs;
  // With no matchers registered every enclosing directory is still asked, deepest first, ending at
  // the top ("").
  EXPECT_FALSE(dirs.ignored(nullptr, "a/b/c.txt"));
  EXPECT_EQ(dirs.asked, (std::vector<std::string>{"a/b", "a", ""}));
  dirs.asked.clear();
  // The top path "" has only the top directory above it.
  EXPECT_FALSE(dirs.ignored(nullptr, ""));
  EXPECT_EQ(dirs.asked, (std::vector<std::string>{""}));
}

TEST(IgnoreMatchPath, DeeperDirectoryDecidesFirst) {
  auto global = build_global_matcher("*.swp\n");
  DirMatchersForTest dirs;
  dirs.add("a", "!x.swp\n*.txt\n");
  dirs.add("a/b", "!c.txt\n");
  dirs.add("", "/top.log\n");
  // The whitelist in "a" decides before the global "*.swp" is reached.
  EXPECT_FALSE(dirs.ignored(global.get(), "a/x.swp"));  // re-included over the global rules
  EXPECT_TRUE(dirs.ignored(global.get(), "a/y.swp"));
  EXPECT_TRUE(dirs.ignored(global.get(), "a/d/c.txt"));
  // "a/b" holds a rule that decides, so "a"'s "*.txt" is never consulted; "a/b/e.txt" matches
  // nothing in "a/b" and falls through to "a".
  EXPECT_FALSE(dirs.ignored(global.get(), "a/b/c.txt"));  // a/b has a deciding rule
  EXPECT_TRUE(dirs.ignored(global.get(), "a/b/e.txt"));
  // A leading "/" anchors at the rule's own directory.
  EXPECT_TRUE(dirs.ignored(global.get(), "top.log"));
  // The top's "/top.log" is anchored at the top, so it does not match one level down.
  EXPECT_FALSE(dirs.ignored(global.get(), "a/top.log"));
  // Paths without directory matchers are decided by the global rules alone.
  EXPECT_TRUE(dirs.ignored(global.get(), "q/r.swp"));
  EXPECT_FALSE(dirs.ignored(nullptr, "q/r.swp"));
}

TEST(IgnoreMatchPath, DifferencesFromGitsOrder) {
  DirMatchersForTest dirs;
  dirs.add("", "out/\n!out/keep.txt\n");
  dirs.add("a", "!b/\n");
  auto global = build_global_matcher("*.txt\n");
  // git ignores everything below an excluded directory.
  EXPECT_FALSE(dirs.ignored(global.get(), "out/keep.txt"));
  EXPECT_TRUE(dirs.ignored(global.get(), "out/other.bin"));
  // A directory re-included by deeper rules shields its files from shallower ones; git would
  // still apply the global "*.txt" to the file itself.
  EXPECT_FALSE(dirs.ignored(global.get(), "a/b/c.txt"));
  EXPECT_TRUE(dirs.ignored(global.get(), "a/c.txt"));
}

// The decision as the rules define it, each directory testing the path and then each parent on
// its own: slow, and plain enough to hold the fast forms to.
IgnoreMatch reference_one(const GitignoreMatcher& m, std::string_view path, bool is_dir) {
  // A matcher with no rules never decides.
  if (m.rules().empty()) return IgnoreMatch::None;
  // Strips the matcher's root ("/kivo/a/" for "a"), then one more "/" left by a "//" in the path.
  if (path.find('/') != std::string_view::npos && path.starts_with(m.root())) {
    path.remove_prefix(m.root().size());
    if (path.starts_with('/')) path.remove_prefix(1);
  }
  // An empty remainder or one still starting with "/" is left undecided, as text_start does in the
  // fast form.
  if (path.empty() || path.starts_with('/')) return IgnoreMatch::None;
  IgnoreMatch r = m.matched(path, is_dir);
  // Each parent, deepest first, is tested as a directory until one gives an answer.
  for (std::size_t slash = path.rfind('/');
       r == IgnoreMatch::None && slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    r = m.matched(path.substr(0, slash), true);
  }
  return r;
}

TEST(IgnoreMatchPath, AgreesWithThePlainDecisionOnRandomRulesAndPaths) {
  // Names include "" and segments include "**" and "[!a]?", so the paths and rules reach the
  // spanning and fixed-slash branches of the fast form.
  static constexpr std::string_view kNames[] = {"a", "b", "ab", "x.o", ".h", "ba", ""};
  static constexpr std::string_view kSegments[] = {"a",    "b",  "ab", "*",   "?",   "a*", "*.o",
                                                   "[ab]", "**", "*b", "a**", "b**", ".*", "[!a]?"};
  // Fixed seed: a failure reproduces with the round number printed below.
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return rng() % n; };
  auto rules = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string rule = pick(4) == 0 ? "!" : "";
      if (pick(4) == 0) rule += '/';
      for (int seg = 0, n = 1 + static_cast<int>(pick(3)); seg < n; ++seg) {
        if (seg > 0) rule += '/';
        rule += kSegments[pick(std::size(kSegments))];
      }
      if (pick(4) == 0) rule += '/';
      text += rule + "\n";
    }
    return text;
  };
  int ignored = 0;
  for (int round = 0; round < 300; ++round) {
    std::map<std::string, std::shared_ptr<const GitignoreMatcher>> dirs;
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
      std::string path;
      for (int d = 0, depth = 1 + static_cast<int>(pick(6)); d < depth; ++d) {
        if (d > 0) path += '/';
        path += kNames[pick(std::size(kNames))];  // "" makes "//" and edge slashes
      }
      paths.push_back(path);
      // Each prefix ending before a "/" gets a matcher in about one of three draws; a later path
      // may replace an earlier one's matcher for the same directory.
      for (std::size_t k = path.find('/'); k != std::string::npos; k = path.find('/', k + 1)) {
        if (pick(3) == 0) {
          const std::string dir = path.substr(0, k);
          GitignoreBuilder builder(ignore_matcher_root(dir));
          add_ignore_rules(builder, rules(1 + static_cast<int>(pick(3))), "test");
          dirs[dir] = std::make_shared<const GitignoreMatcher>(std::move(builder).build());
        }
      }
    }
    // The top always has a matcher, with zero to two rules.
    GitignoreBuilder top(ignore_matcher_root(""));
    add_ignore_rules(top, rules(static_cast<int>(pick(3))), "test");
    dirs[""] = std::make_shared<const GitignoreMatcher>(std::move(top).build());
    auto global = build_global_matcher(rules(static_cast<int>(pick(3))));

    DirMatcherLookup lookup = [&](std::string_view dir) -> std::shared_ptr<const GitignoreMatcher> {
      auto it = dirs.find(std::string(dir));
      return it == dirs.end() ? nullptr : it->second;
    };
    // Deepest directory first, then the global rules.
    auto expected_for = [&](const std::string& path, bool is_dir) {
      const std::string tested = "/kivo/" + path;
      std::string_view dir = path;
      do {
        const std::size_t slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
        auto it = dirs.find(std::string(dir));
        // `continue` in a do-while goes to the condition, so a directory without a matcher is
        // skipped and the loop still ends after the top.
        if (it == dirs.end()) continue;
        const IgnoreMatch m = reference_one(*it->second, tested, is_dir);
        if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
      } while (!dir.empty());
      return reference_one(*global, tested, is_dir) == IgnoreMatch::Ignore;
    };
    for (const std::string& path : paths) {
      for (bool is_dir : {false, true}) {
        const bool expected = expected_for(path, is_dir);
        const bool got = ignore_match_path(lookup, global.get(), path, is_dir);
        ASSERT_EQ(got, expected) << "path \"" << path << "\" is_dir " << is_dir << " round "
                                 << round;
        ignored += got;
      }
    }
  }
  // Requires many ignored answers, so agreement does not come from both forms merely answering
  // "kept".
  EXPECT_GT(ignored, 300);
}

}  // namespace
}  // namespace kivo::data
