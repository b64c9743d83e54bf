/*
 * Tests the gitignore matcher end to end through its builder. Each case builds a new matcher from
 * rule text split by split_rule_lines, rooted at "/kivo/", then asks matched_path_or_any_parents
 * about "/kivo/" plus a relative path, so the path is decided first and each parent after it as a
 * directory. Further tests cover stripping the root and paths outside it, the ignore and
 * re-include counters, and refused lines. A refused line leaves a builder's earlier rules in place
 * and yields a formatted error.
 */
#include "data/ignore/gitignore_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ignore/ignore_rules.h"

namespace kivo::data {
namespace {

constexpr IgnoreMatch kNone = IgnoreMatch::None;
constexpr IgnoreMatch kIgnore = IgnoreMatch::Ignore;
constexpr IgnoreMatch kWhite = IgnoreMatch::Whitelist;

// Any value other than None and Ignore prints as "whitelist"; only failure messages use it.
const char* name_of(IgnoreMatch m) {
  return m == kNone ? "none" : m == kIgnore ? "ignore" : "whitelist";
}

// A refused line is reported as a test failure but does not stop the loop, so the matcher still
// holds the lines that were accepted; the default root is the prefix the cases prepend to their
// paths.
GitignoreMatcher matcher_of(std::string_view text, std::string root = "/kivo/") {
  GitignoreBuilder builder(std::move(root));
  for (std::string_view line : split_rule_lines(text)) {
    EXPECT_TRUE(builder.add_line(line).ok()) << "line: " << line;
  }
  // build() is rvalue-qualified, so the builder has to be moved into it.
  return std::move(builder).build();
}

// is_dir describes only the tested path itself; its parents are always tested as directories.
struct Case {
  std::string_view rules;
  std::string_view path;  // below the root
  bool is_dir;
  IgnoreMatch expected;
};

// One case per behaviour; paths are tested as "/kivo/" + path, parents included.
const Case kCases[] = {
    // A rule without "/" matches the name at any depth, and everything below a matched directory.
    {"foo", "foo", false, kIgnore},
    {"foo", "a/b/foo", false, kIgnore},
    {"foo", "foo/bar/baz.c", false, kIgnore},
    {"foo", "foox", false, kNone},
    {"*.txt", "d/e/a.txt", false, kIgnore},
    {"*.txt", "a.txt.bak", false, kNone},
    {"*", "anything", false, kIgnore},
    {"ab*", "d/abc", false, kIgnore},
    {"ab*", "xab", false, kNone},
    {"a?c", "abc", false, kIgnore},
    {"a?c", "ac", false, kNone},
    // Directory-only rules; a file below the directory is ignored through its parent.
    {"build/", "build", true, kIgnore},
    {"build/", "build", false, kNone},
    {"build/", "build/out.o", false, kIgnore},
    {"build/", "src/build/x/y.o", false, kIgnore},
    // A leading or inner "/" anchors the rule at the root.
    {"/top", "top", false, kIgnore},
    {"/top", "a/top", false, kNone},
    {"a/b", "a/b", false, kIgnore},
    {"a/b", "x/a/b", false, kNone},
    {"a/*.c", "a/x.c", false, kIgnore},
    {"a/*.c", "a/b/x.c", false, kNone},
    {"a?b", "a/b", false, kNone},
    {"x/a?b", "x/a/b", false, kNone},
    {"x/a[/]b", "x/a/b", false, kNone},
    // "**" in all its positions; elsewhere it is a plain "*".
    {"**/foo", "foo", false, kIgnore},
    {"**/foo", "a/b/foo", false, kIgnore},
    {"**/a/b", "x/a/b", false, kIgnore},
    {"a/**/b", "a/b", false, kIgnore},
    {"a/**/b", "a/x/y/b", false, kIgnore},
    {"a/**/b", "a/xb", false, kNone},
    {"abc/**", "abc/x/y", false, kIgnore},
    {"abc/**", "abc", true, kNone},
    {"/**", "p/q", false, kIgnore},
    {"a/**b", "a/xb", false, kIgnore},
    {"a/**b", "a/x/b", false, kNone},
    {"**foo", "a/xfoo", false, kIgnore},
    {"a\\/**/b", "a/q/b", false, kIgnore},
    // Character classes.
    {"[abc].txt", "b.txt", false, kIgnore},
    {"[abc].txt", "d.txt", false, kNone},
    {"[!a]x", "bx", false, kIgnore},
    {"[!a]x", "ax", false, kNone},
    {"[^a]x", "ax", false, kNone},
    {"f[a-c]", "fb", false, kIgnore},
    {"f[a-c]", "fd", false, kNone},
    {"f[]]", "f]", false, kIgnore},
    {"f[]-a]", "f_", false, kIgnore},
    {"f[-a]", "f-", false, kIgnore},
    {"f[[:digit:]]", "f7", false, kIgnore},
    {"f[[:digit:]]", "fx", false, kNone},
    {"f[[:]", "f:", false, kIgnore},
    {"f[z-a]", "fa", false, kNone},  // a reversed range holds nothing but its first end
    {"f[!z-a]", "fa", false, kIgnore},
    {"f[\\]]", "f]", false, kIgnore},
    // Escapes, comments and trailing spaces.
    {"\\#a", "#a", false, kIgnore},
    {"#a", "#a", false, kNone},
    {"\\!b", "!b", false, kIgnore},
    {"foo\\ ", "foo ", false, kIgnore},
    {"foo  ", "foo", false, kIgnore},
    {"foo\\*", "foo*", false, kIgnore},
    {"foo\\*", "foox", false, kNone},
    {"   ", " ", false, kNone},
    // Case-sensitive.
    {"Makefile", "makefile", false, kNone},
    // Bytes, not characters: "?" matches one byte of a two-byte letter.
    {"caf?", "caf\xc3\xa9", false, kNone},
    {"caf??", "caf\xc3\xa9", false, kIgnore},
    // The last matching rule decides.
    {"*.log\n!keep.log", "keep.log", false, kWhite},
    {"!keep.log\n*.log", "keep.log", false, kIgnore},
    {"a/\n!a/b/", "a/b/c", false, kWhite},
    {"!", "x", false, kNone},
    {"/", "x", true, kNone},
    // The path decides before its parents: a re-included file below an excluded directory stays
    // re-included (git would ignore it).
    {"dir/\n!dir/keep.txt", "dir/keep.txt", false, kWhite},
    {"dir/\n!dir/keep.txt", "dir/other.txt", false, kIgnore},
    {"logs/\n!*.md", "logs/readme.md", false, kWhite},
    // A pattern whose naive backtracking is exponential still finishes at once.
    {"**/*a*a*a*a*a*a*a*a*a*a*b", "x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     false, kNone},
};

// A new matcher per case keeps one case's rules out of the others; on failure the call is repeated
// only to print what it returned.
TEST(GitignoreMatcher, DecidesLikeGitignore) {
  for (const Case& c : kCases) {
    GitignoreMatcher m = matcher_of(c.rules);
    std::string path = "/kivo/" + std::string(c.path);
    EXPECT_EQ(m.matched_path_or_any_parents(path, c.is_dir), c.expected)
        << "rules '" << c.rules << "' path '" << c.path << "' dir " << c.is_dir << ": got "
        << name_of(m.matched_path_or_any_parents(path, c.is_dir));
  }
}

// The root "/kivo/a/" is stripped first, so the anchored rule "/x" sees "x" and the rule "b/c"
// sees "b/c".
TEST(GitignoreMatcher, StripsItsRootAndAnswersNothingOutsideIt) {
  GitignoreMatcher m = matcher_of("/x\nb/c", "/kivo/a/");
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/a/x", false), kIgnore);
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/a/b/c", false), kIgnore);
  // One extra "/" after the root still reaches "x"; with two extra ones (below) the anchored rule
  // no longer matches and the answer is None.
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/a//x", false), kIgnore);
  // A relative path with a leading "./" is taken relative to the root.
  EXPECT_EQ(m.matched_path_or_any_parents("./x", false), kIgnore);
  // The leading "/" anchors the rule at the root, so "y/x" is not matched even though its last
  // name is "x".
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/a/y/x", false), kNone);
  // A path that does not start with the root gets None whatever the rules say.
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/b/x", false), kNone);
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/a///x", false), kNone);
  // The root itself, with nothing below it, gets None even as a directory.
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/a/", true), kNone);
}

// The comment and the empty line add nothing; "a" and "c/" count as ignores and "!b" and "!d/" as
// re-includes, while the lone "!" counts as neither, which is why both totals are 2.
TEST(GitignoreMatcher, CountsIgnoringAndReincludingRules) {
  GitignoreMatcher m = matcher_of("# c\n\na\n!b\nc/\n!d/\n!\n");
  EXPECT_EQ(m.num_ignores(), 2u);
  EXPECT_EQ(m.num_whitelists(), 2u);
  // An empty rule text builds a matcher that answers None.
  EXPECT_EQ(matcher_of("").matched_path_or_any_parents("/kivo/x", false), kNone);
}

TEST(GitignoreBuilder, RefusesInvalidRulesAndKeepsTheOthers) {
  struct Bad {
    std::string_view line;
    std::string_view text;
  };
  // The message quotes the glob without its "!"; in "a[[:alpha:]" the "]" closes only the class
  // name, so the bracket stays unclosed, and an escape inside a class can dangle too.
  const Bad kBad[] = {
      {"[abc", "invalid glob '[abc': unclosed character class; missing ']'"},
      {"!x[", "invalid glob 'x[': unclosed character class; missing ']'"},
      {"a[[:alpha:]", "invalid glob 'a[[:alpha:]': unclosed character class; missing ']'"},
      {"[[:nope:]]", "invalid glob '[[:nope:]]': unknown character class name"},
      {"foo\\", "invalid glob 'foo\\': dangling '\\' at the end"},
      {"[a\\", "invalid glob '[a\\': dangling '\\' at the end"},
  };
  // "keep" is added first, so the end of the test can show that six refused lines left it as the
  // only rule.
  GitignoreBuilder builder("/kivo/");
  ASSERT_TRUE(builder.add_line("keep").ok());
  for (const Bad& bad : kBad) {
    SCOPED_TRACE(bad.line);
    auto added = builder.add_line(bad.line);
    ASSERT_FALSE(added.ok()) << bad.line;
    EXPECT_EQ(fmt::format("{}", added.error()), bad.text);
  }
  // After the refusals exactly one ignoring rule remains, and it still matches.
  GitignoreMatcher m = std::move(builder).build();
  EXPECT_EQ(m.num_ignores(), 1u);
  EXPECT_EQ(m.num_whitelists(), 0u);
  EXPECT_EQ(m.matched_path_or_any_parents("/kivo/keep", false), kIgnore);
}

}  // namespace
}  // namespace kivo::data
