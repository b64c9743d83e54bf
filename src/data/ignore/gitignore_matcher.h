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

 private:
  enum class Shape { Exact, Prefix, Suffix, General };

  bool matches_general(std::string_view text) const;

  std::vector<Token> tokens_;
  Shape shape_ = Shape::General;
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
  // root gets None.
  IgnoreMatch matched_path_or_any_parents(std::string_view path, bool is_dir) const;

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
