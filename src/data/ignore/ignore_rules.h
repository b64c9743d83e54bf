#pragma once
// The repository's ignore rules: the built-in default rule text, the global matcher, rule text
// split into lines, and the decision for one repository path across the per-directory matchers
// and the global one.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/ignore/gitignore_matcher.h"

namespace kivo::data {

// Every matcher is rooted below this fixed directory and every tested path is placed below it, so
// that a rule anchored with a leading "/" means the top of its own directory.
inline constexpr std::string_view kIgnoreMatchRoot = "/kivo";

// The rules that apply when no global ".kivoignore" can be read.
extern const std::string_view DEFAULT_KIVOIGNORE;

// The lines of rule text: split at each line feed, a carriage return just before it dropped; a
// last line without a line feed counts, a final line feed adds no empty line.
std::vector<std::string_view> split_rule_lines(std::string_view text);

// Adds every line of `text` to `builder`. A line that is not a valid rule is skipped with a
// warning naming `source` and the line; the lines after it are still added.
void add_ignore_rules(GitignoreBuilder& builder, std::string_view text, std::string_view source);

// The global matcher: `text` followed by the rule "!.kivoignore", which comes last so that the
// global rules never ignore a ".kivoignore" file. Null when the rules cannot be compiled; since
// every line is checked as it is added, compiling itself never fails.
std::shared_ptr<const GitignoreMatcher> build_global_matcher(std::string_view text);

// The root of the matcher of repository directory `dir` ("" for the top): "/kivo/" + dir + "/",
// "/kivo/" for the top.
std::string ignore_matcher_root(std::string_view dir);

// The matcher of the repository directory `dir` (rooted at ignore_matcher_root(dir)); null when
// that directory has none. Shared, so it stays valid once the look-up's own protection is gone.
using DirMatcherLookup =
    std::function<std::shared_ptr<const GitignoreMatcher>(std::string_view dir)>;

// Whether the repository-relative `path` ("a/b/c.txt", "" for the top) is ignored, decided as
// below for a query. Time linear in the path's depth when the directories share their rule
// texts (as a tree with one .gitignore copied into every directory does): each distinct rule
// is run once over the path for all the directories that hold it, and only the directory that
// decides is then asked in full. Use this form on every entry operation.
bool ignore_match_path(const DirMatcherLookup& lookup_dir, const GitignoreMatcher* global_matcher,
                       std::string_view path, bool is_dir);

// Asks the matcher of the repository directory `dir` about `tested_path`; None when that
// directory has no matcher. The callee holds whatever protects its matcher for the call.
using DirMatcherQuery =
    std::function<IgnoreMatch(std::string_view dir, std::string_view tested_path, bool is_dir)>;

// Whether the repository-relative `path` ("a/b/c.txt", "" for the top) is ignored. The enclosing
// directories are asked deepest first and the first decision wins; then the global matcher, when
// there is one. A whitelist decision anywhere means not ignored. Each directory asked tests the
// whole path on its own, so the time grows with the square of the depth; prefer the look-up form.
bool ignore_match_path(const DirMatcherQuery& query_dir, const GitignoreMatcher* global_matcher,
                       std::string_view path, bool is_dir);

}  // namespace kivo::data
