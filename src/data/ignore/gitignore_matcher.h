#pragma once
// A gitignore-style rule set rooted at a directory: built line by line, then immutable, so one
// compiled matcher is read from any number of threads without locks.
//
// The order of decision differs from git's on purpose: the tested path is decided before its
// parents, so a path re-included by a "!" rule stays re-included even below a directory that an
// earlier rule excludes (git would keep it excluded).

#include <fmt/format.h>

#include <bitset>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kivo::data {

enum class IgnoreMatch { None, Ignore, Whitelist };

// Why a rule line was refused; the line itself adds nothing.
struct IgnoreRuleError {
  enum class Kind { UnclosedClass, UnknownClassName, DanglingEscape };
  Kind kind;
  std::string glob;
};

// One compiled glob. Bytes are compared as bytes: "?" and classes match one byte, as in git.
class Glob {
 public:
  struct Token {
    enum class Kind {
      Literal,   // `byte`
      AnyByte,   // "?": one byte, never "/" in a path glob
      Class,     // `set`: one byte in the set ("/" already removed for path globs)
      Star,      // a run of bytes without "/" (every byte in a name glob)
      AnyAll,    // a trailing "/**": any run of bytes
      DirsOpen,  // "**/": nothing, or ...
      DirsRun,   // ... any run of bytes that ends with "/"
    };
    Kind kind;
    unsigned char byte = 0;
    std::bitset<256> set;
  };

  // `path_glob` says whether the glob is matched against a whole relative path (the rule holds a
  // "/") or against one name.
  static support::Result<Glob, IgnoreRuleError> compile(std::string_view glob, bool path_glob);

  bool matches(std::string_view text) const;

  // A glob without "**" spanning directories matches only texts holding exactly this many "/";
  // -1 for one with such a "**".
  int fixed_slashes() const { return fixed_slashes_; }

  // Whether the glob matches text[0, cut) for each cut (ascending, at most text.size()), in one
  // pass over the text: `matched[i]` answers for cuts[i].
  void match_prefixes(std::string_view text, std::span<const std::size_t> cuts,
                      std::vector<char>& matched) const;

  // The largest start s of `starts` (ascending) for which the glob matches text[s, c) for some
  // cut c of `cuts` (ascending) with c > s; -1 when none. The last cut counts only when
  // `last_cut` is true. One pass over the text, whatever the number of starts.
  std::ptrdiff_t deepest_match_start(std::string_view text, std::span<const std::size_t> starts,
                                     std::span<const std::size_t> cuts, bool last_cut) const;

 private:
  enum class Shape { Exact, Prefix, Suffix, General };

  bool matches_general(std::string_view text) const;
  // The automaton over token positions: each live position carries the largest start that
  // reaches it (-1: none). close() follows the moves that consume nothing; step() consumes one
  // byte and answers whether any position is still live.
  void close(std::vector<std::ptrdiff_t>& states) const;
  bool step(const std::vector<std::ptrdiff_t>& cur, unsigned char c,
            std::vector<std::ptrdiff_t>& next) const;

  std::vector<Token> tokens_;
  Shape shape_ = Shape::General;
  int fixed_slashes_ = 0;
  // Name globs of one literal and one "*" skip the general run: the whole text (Exact), what
  // precedes the trailing "*" (Prefix) or what follows the leading "*" (Suffix).
  std::string literal_;
};

struct IgnoreRule {
  std::string line;       // as given, for debug forms
  bool negated = false;   // a "!" rule re-includes
  bool dir_only = false;  // a trailing "/" restricts the rule to directories
  bool path_glob = false;
  Glob glob;
};

// The levels of a path relative to a matcher's root: the end of each of its parents ("a" and
// "a/b" of "a/b/c") and of the path itself, ascending. A path is decided at its deepest level
// first, each parent as a directory.
struct PathLevels {
  explicit PathLevels(std::string_view path);
  std::string_view path;
  std::vector<std::size_t> ends;  // every "/" position, then path.size()
  // The first level whose text from `from` is not empty.
  std::size_t first_level_from(std::size_t from) const;
  // The name tested by rules without a "/" at a level: what follows the level's last "/".
  std::string_view base_name(std::size_t level) const;
};

class GitignoreMatcher {
 public:
  // `root` is the directory the rules belong to, written with a trailing "/" ("/kivo/a/").
  GitignoreMatcher(std::string root, std::vector<IgnoreRule> rules);

  const std::string& root() const { return root_; }
  std::size_t num_ignores() const { return num_ignores_; }
  std::size_t num_whitelists() const { return num_whitelists_; }

  // The decision for one path relative to the root, without looking at its parents: the last
  // matching rule decides.
  IgnoreMatch matched(std::string_view relative_path, bool is_dir) const;

  // The decision for `path` (absolute under the root, or relative to it): the path itself first,
  // then each parent as a directory, nearest first; the first decision wins. A path outside the
  // root gets None. Time linear in the path's length (times the rules).
  IgnoreMatch matched_path_or_any_parents(std::string_view path, bool is_dir) const;

  // The same decision for levels.path[from, end) (relative to the root, not empty, not starting
  // with "/"; `from` is 0 or just after a "/"), its parents being the levels that end after
  // `from`.
  IgnoreMatch decide(const PathLevels& levels, std::size_t from, bool is_dir) const;

  const std::vector<IgnoreRule>& rules() const { return rules_; }

 private:
  std::string root_;
  std::vector<IgnoreRule> rules_;
  std::size_t num_ignores_ = 0;
  std::size_t num_whitelists_ = 0;
};

class GitignoreBuilder {
 public:
  explicit GitignoreBuilder(std::string root) : root_(std::move(root)) {}

  // Adds one line of gitignore syntax (without its line ending). Empty lines and comments add
  // nothing; an invalid rule is refused and the builder stays as it was.
  support::Result<void, IgnoreRuleError> add_line(std::string_view line);

  GitignoreMatcher build() &&;

 private:
  std::string root_;
  std::vector<IgnoreRule> rules_;
};

}  // namespace kivo::data

template <>
struct fmt::formatter<kivo::data::IgnoreRuleError> : fmt::formatter<std::string_view> {
  auto format(const kivo::data::IgnoreRuleError& e, format_context& ctx) const
      -> decltype(ctx.out());
};
