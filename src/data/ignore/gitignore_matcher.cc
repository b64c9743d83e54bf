#include "data/ignore/gitignore_matcher.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace kivo::data {

namespace {

using support::err;
using Token = Glob::Token;

IgnoreRuleError rule_error(IgnoreRuleError::Kind kind, std::string_view glob) {
  return IgnoreRuleError{kind, std::string(glob)};
}

// The bytes of a named class ("[:alpha:]"); none for an unknown name. ASCII only, as in the C
// locale, so the answer never depends on the process's locale.
std::optional<std::bitset<256>> named_class(std::string_view name) {
  using Test = bool (*)(int);
  static constexpr std::pair<std::string_view, Test> kClasses[] = {
      {"alnum", [](int c) { return std::isalnum(c) != 0; }},
      {"alpha", [](int c) { return std::isalpha(c) != 0; }},
      {"blank", [](int c) { return c == ' ' || c == '\t'; }},
      {"cntrl", [](int c) { return std::iscntrl(c) != 0; }},
      {"digit", [](int c) { return std::isdigit(c) != 0; }},
      {"graph", [](int c) { return std::isgraph(c) != 0; }},
      {"lower", [](int c) { return std::islower(c) != 0; }},
      {"print", [](int c) { return std::isprint(c) != 0; }},
      {"punct", [](int c) { return std::ispunct(c) != 0; }},
      {"space", [](int c) { return std::isspace(c) != 0; }},
      {"upper", [](int c) { return std::isupper(c) != 0; }},
      {"xdigit", [](int c) { return std::isxdigit(c) != 0; }},
  };
  for (const auto& [class_name, test] : kClasses) {
    if (class_name != name) continue;
    std::bitset<256> set;
    for (int b = 0; b < 128; ++b) set.set(b, test(b));
    return set;
  }
  return std::nullopt;
}

// Parses the class that opens at glob[*pos] == '[' and leaves *pos after its closing ']'. A ']'
// right after the opening (or after the negation) is a member; "-" at either end is a member.
support::Result<std::bitset<256>, IgnoreRuleError> parse_class(std::string_view glob,
                                                               std::size_t* pos) {
  using Kind = IgnoreRuleError::Kind;
  std::size_t p = *pos + 1;
  const std::size_t n = glob.size();
  bool negated = false;
  if (p < n && (glob[p] == '!' || glob[p] == '^')) {
    negated = true;
    ++p;
  }
  std::bitset<256> set;
  int prev = -1;  // the last single member, which a following "-" turns into a range start
  for (bool first = true;; first = false) {
    if (p >= n) return err(rule_error(Kind::UnclosedClass, glob));
    auto c = static_cast<unsigned char>(glob[p]);
    if (c == ']' && !first) {
      ++p;
      break;
    }
    if (c == '\\') {
      if (p + 1 >= n) return err(rule_error(Kind::DanglingEscape, glob));
      c = static_cast<unsigned char>(glob[p + 1]);
      set.set(c);
      prev = c;
      p += 2;
      continue;
    }
    if (c == '-' && prev >= 0 && p + 1 < n && glob[p + 1] != ']') {
      auto hi = static_cast<unsigned char>(glob[p + 1]);
      p += 2;
      if (hi == '\\') {
        if (p >= n) return err(rule_error(Kind::DanglingEscape, glob));
        hi = static_cast<unsigned char>(glob[p++]);
      }
      for (int b = prev; b <= hi; ++b) set.set(b);  // a reversed range holds nothing
      prev = -1;
      continue;
    }
    if (c == '[' && p + 1 < n && glob[p + 1] == ':') {
      const std::size_t name_start = p + 2;
      const std::size_t close = glob.find(']', name_start);
      if (close == std::string_view::npos) return err(rule_error(Kind::UnclosedClass, glob));
      if (close > name_start && glob[close - 1] == ':') {
        auto members = named_class(glob.substr(name_start, close - 1 - name_start));
        if (!members) return err(rule_error(Kind::UnknownClassName, glob));
        set |= *members;
        prev = -1;
        p = close + 1;
        continue;
      }
      // No ":]" before the next "]": the "[" is an ordinary member.
    }
    set.set(c);
    prev = c;
    ++p;
  }
  *pos = p;
  if (negated) set.flip();
  set.reset('/');  // a class never matches a separator
  return set;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Removes unescaped trailing spaces; a backslash keeps the space after it.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (cut == std::string_view::npos) cut = i;
      continue;
    }
    if (line[i] == '\\' && ++i == line.size()) return line;
    cut = std::string_view::npos;
  }
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

}  // namespace

support::Result<Glob, IgnoreRuleError> Glob::compile(std::string_view glob, bool path_glob) {
  Glob out;
  const std::size_t n = glob.size();
  std::size_t i = 0;
  // Git compares a rule's leading run of plain bytes (up to the first "*", "?", "[" or "\\")
  // on its own and matches the rest as a pattern of its own, so a "**" right after that run
  // counts as one at the start: "a**/b" is "a" then "**/b".
  bool plain_prefix = true;
  while (i < n) {
    const char c = glob[i];
    const bool plain_before = plain_prefix;
    if (c == '*' || c == '?' || c == '[' || c == '\\') plain_prefix = false;
    if (c == '\\') {
      if (i + 1 == n) return err(rule_error(IgnoreRuleError::Kind::DanglingEscape, glob));
      out.tokens_.push_back({Token::Kind::Literal, static_cast<unsigned char>(glob[i + 1]), {}});
      i += 2;
    } else if (c == '?') {
      out.tokens_.push_back({Token::Kind::AnyByte, 0, {}});
      ++i;
    } else if (c == '[') {
      auto set = KIVO_TRY(parse_class(glob, &i));
      out.tokens_.push_back({Token::Kind::Class, 0, set});
    } else if (c == '*') {
      std::size_t end = i;
      while (end < n && glob[end] == '*') ++end;
      // "**" spans directories only as a whole component: at the start, after "/" or right after
      // the leading plain bytes, and at the end or before "/"; anywhere else it is a "*".
      const bool whole_component =
          path_glob && end - i >= 2 && (i == 0 || glob[i - 1] == '/' || plain_before);
      std::size_t sep = 0;
      if (end < n && glob[end] == '/') sep = 1;
      if (end + 1 < n && glob[end] == '\\' && glob[end + 1] == '/') sep = 2;
      if (whole_component && end == n) {
        out.tokens_.push_back({Token::Kind::AnyAll, 0, {}});
      } else if (whole_component && sep > 0) {
        out.tokens_.push_back({Token::Kind::DirsOpen, 0, {}});
        out.tokens_.push_back({Token::Kind::DirsRun, 0, {}});
        end += sep;
      } else {
        out.tokens_.push_back({Token::Kind::Star, 0, {}});
      }
      i = end;
    } else {
      out.tokens_.push_back({Token::Kind::Literal, static_cast<unsigned char>(c), {}});
      ++i;
    }
  }

  for (const Token& t : out.tokens_) {
    if (t.kind == Token::Kind::AnyAll || t.kind == Token::Kind::DirsRun) {
      out.fixed_slashes_ = -1;
      break;
    }
    if (t.kind == Token::Kind::Literal && t.byte == '/') ++out.fixed_slashes_;
  }

  auto is_literal = [](const Token& t) { return t.kind == Token::Kind::Literal; };
  auto literal_text = [&out](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t k = from; k < to; ++k) text += char(out.tokens_[k].byte);
    return text;
  };
  if (std::all_of(out.tokens_.begin(), out.tokens_.end(), is_literal)) {
    out.shape_ = Shape::Exact;
    out.literal_ = literal_text(0, out.tokens_.size());
  } else if (!path_glob && out.tokens_.front().kind == Token::Kind::Star &&
             std::all_of(out.tokens_.begin() + 1, out.tokens_.end(), is_literal)) {
    out.shape_ = Shape::Suffix;
    out.literal_ = literal_text(1, out.tokens_.size());
  } else if (!path_glob && out.tokens_.back().kind == Token::Kind::Star &&
             std::all_of(out.tokens_.begin(), out.tokens_.end() - 1, is_literal)) {
    out.shape_ = Shape::Prefix;
    out.literal_ = literal_text(0, out.tokens_.size() - 1);
  }
  return out;
}

bool Glob::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::Exact:
      return text == literal_;
    case Shape::Suffix:
      return text.ends_with(literal_);
    case Shape::Prefix:
      return text.starts_with(literal_);
    case Shape::General:
      break;
  }
  return matches_general(text);
}

void Glob::close(std::vector<std::ptrdiff_t>& s) const {
  const std::size_t m = tokens_.size();
  // The moves only go forward, so one pass suffices.
  for (std::size_t i = 0; i < m; ++i) {
    if (s[i] < 0) continue;
    switch (tokens_[i].kind) {
      case Token::Kind::Star:
      case Token::Kind::AnyAll:
        s[i + 1] = std::max(s[i + 1], s[i]);
        break;
      case Token::Kind::DirsOpen:
        s[i + 1] = std::max(s[i + 1], s[i]);
        s[i + 2] = std::max(s[i + 2], s[i]);
        break;
      default:
        break;
    }
  }
}

bool Glob::step(const std::vector<std::ptrdiff_t>& cur, unsigned char c,
                std::vector<std::ptrdiff_t>& next) const {
  const std::size_t m = tokens_.size();
  next.assign(m + 1, -1);
  bool alive = false;
  for (std::size_t i = 0; i < m; ++i) {
    if (cur[i] < 0) continue;
    const Token& t = tokens_[i];
    std::size_t to = m + 1;  // none
    std::size_t stay = m + 1;
    switch (t.kind) {
      case Token::Kind::Literal:
        if (c == t.byte) to = i + 1;
        break;
      case Token::Kind::AnyByte:
        if (c != '/') to = i + 1;
        break;
      case Token::Kind::Class:
        if (t.set.test(c)) to = i + 1;
        break;
      case Token::Kind::Star:
        if (c != '/') stay = i;
        break;
      case Token::Kind::AnyAll:
        stay = i;
        break;
      case Token::Kind::DirsOpen:
        break;
      case Token::Kind::DirsRun:
        stay = i;
        if (c == '/') to = i + 1;
        break;
    }
    if (to <= m) {
      next[to] = std::max(next[to], cur[i]);
      alive = true;
    }
    if (stay <= m) {
      next[stay] = std::max(next[stay], cur[i]);
      alive = true;
    }
  }
  if (alive) close(next);
  return alive;
}

// Runs the glob as a set of token positions over the text, so no glob costs more than
// (text length x tokens), whatever its stars.
bool Glob::matches_general(std::string_view text) const {
  const std::size_t m = tokens_.size();
  thread_local std::vector<std::ptrdiff_t> cur, next;
  cur.assign(m + 1, -1);
  cur[0] = 0;
  close(cur);
  for (const char ch : text) {
    if (!step(cur, static_cast<unsigned char>(ch), next)) return false;
    std::swap(cur, next);
  }
  return cur[m] >= 0;
}

void Glob::match_prefixes(std::string_view text, std::span<const std::size_t> cuts,
                          std::vector<char>& matched) const {
  matched.assign(cuts.size(), 0);
  if (shape_ != Shape::General) {
    for (std::size_t k = 0; k < cuts.size(); ++k) matched[k] = matches(text.substr(0, cuts[k]));
    return;
  }
  const std::size_t m = tokens_.size();
  thread_local std::vector<std::ptrdiff_t> cur, next;
  cur.assign(m + 1, -1);
  cur[0] = 0;
  close(cur);
  std::size_t k = 0;
  for (std::size_t pos = 0;; ++pos) {
    for (; k < cuts.size() && cuts[k] <= pos; ++k) matched[k] = cuts[k] == pos && cur[m] >= 0;
    if (pos == text.size() || k == cuts.size()) return;
    if (!step(cur, static_cast<unsigned char>(text[pos]), next)) return;
    std::swap(cur, next);
  }
}

std::ptrdiff_t Glob::deepest_match_start(std::string_view text, std::span<const std::size_t> starts,
                                         std::span<const std::size_t> cuts, bool last_cut) const {
  std::ptrdiff_t best = -1;
  if (shape_ != Shape::General) {
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      if (k + 1 == cuts.size() && !last_cut) break;
      for (std::size_t s : starts) {
        if (s < cuts[k] && static_cast<std::ptrdiff_t>(s) > best &&
            matches(text.substr(s, cuts[k] - s))) {
          best = static_cast<std::ptrdiff_t>(s);
        }
      }
    }
    return best;
  }
  const std::size_t m = tokens_.size();
  thread_local std::vector<std::ptrdiff_t> cur, next;
  cur.assign(m + 1, -1);
  std::size_t k = 0, si = 0;
  bool alive = false;
  for (std::size_t pos = 0;;) {
    for (; k < cuts.size() && cuts[k] <= pos; ++k) {
      const bool counts = k + 1 < cuts.size() || last_cut;
      if (counts && cuts[k] == pos && alive && cur[m] >= 0) best = std::max(best, cur[m]);
    }
    for (; si < starts.size() && starts[si] <= pos; ++si) {
      if (starts[si] < pos) continue;  // not ascending: passed over
      cur[0] = std::max(cur[0], static_cast<std::ptrdiff_t>(pos));
      close(cur);
      alive = true;
    }
    if (pos == text.size() || k == cuts.size()) return best;
    if (!alive) {
      // Nothing live: go straight to the next start.
      if (si == starts.size()) return best;
      pos = starts[si];
      continue;
    }
    alive = step(cur, static_cast<unsigned char>(text[pos]), next);
    std::swap(cur, next);
    ++pos;
  }
}

PathLevels::PathLevels(std::string_view p) : path(p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/') ends.push_back(i);
  }
  ends.push_back(p.size());
}

std::size_t PathLevels::first_level_from(std::size_t from) const {
  return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), from) - ends.begin());
}

std::string_view PathLevels::base_name(std::size_t level) const {
  const std::size_t start = level == 0 ? 0 : ends[level - 1] + 1;
  return path.substr(start, ends[level] - start);
}

GitignoreMatcher::GitignoreMatcher(std::string root, std::vector<IgnoreRule> rules)
    : root_(std::move(root)), rules_(std::move(rules)) {
  for (const IgnoreRule& rule : rules_) ++(rule.negated ? num_whitelists_ : num_ignores_);
}

IgnoreMatch GitignoreMatcher::matched(std::string_view relative_path, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->path_glob ? relative_path : base_name(relative_path))) {
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
  }
  return IgnoreMatch::None;
}

IgnoreMatch GitignoreMatcher::matched_path_or_any_parents(std::string_view path,
                                                          bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::None;
  if (path.starts_with("./")) path.remove_prefix(2);
  if (path.find('/') != std::string_view::npos && path.starts_with(root_)) {
    path.remove_prefix(root_.size());
    if (path.starts_with('/')) path.remove_prefix(1);
  }
  // Still absolute: not below the root, so these rules have nothing to say about it.
  if (path.empty() || path.starts_with('/')) return IgnoreMatch::None;
  return decide(PathLevels(path), 0, is_dir);
}

// The path is decided at its deepest level where any rule matches, by the last rule matching
// there. Each rule is asked once for all levels: a rule without "/" tests each level's name,
// a rule with a fixed number of "/" can match only one level, and one with "**" spanning
// directories runs once over the text and reports every level it matches. So the cost is linear
// in the path's length, where testing each parent on its own prefix would be quadratic.
IgnoreMatch GitignoreMatcher::decide(const PathLevels& levels, std::size_t from,
                                     bool is_dir) const {
  const std::size_t count = levels.ends.size();
  const std::size_t first = levels.first_level_from(from);
  if (rules_.empty() || first >= count) return IgnoreMatch::None;
  const std::size_t last = count - 1;
  thread_local std::vector<std::size_t> cuts;
  thread_local std::vector<char> flags;
  std::size_t best_level = 0;
  const IgnoreRule* best = nullptr;
  for (const IgnoreRule& rule : rules_) {
    auto counts = [&](std::size_t j) { return !rule.dir_only || j < last || is_dir; };
    // Levels above the best so far cannot take the decision from it.
    const std::size_t lowest = best != nullptr ? std::max(first, best_level) : first;
    std::optional<std::size_t> found;
    if (!rule.path_glob) {
      for (std::size_t j = last + 1; j-- > lowest;) {
        if (counts(j) && rule.glob.matches(levels.base_name(j))) {
          found = j;
          break;
        }
      }
    } else if (const int slashes = rule.glob.fixed_slashes(); slashes >= 0) {
      const std::size_t j = first + static_cast<std::size_t>(slashes);
      if (j <= last && j >= lowest && counts(j) &&
          rule.glob.matches(levels.path.substr(from, levels.ends[j] - from))) {
        found = j;
      }
    } else {
      cuts.clear();
      for (std::size_t j = first; j <= last; ++j) cuts.push_back(levels.ends[j] - from);
      rule.glob.match_prefixes(levels.path.substr(from), cuts, flags);
      for (std::size_t j = last + 1; j-- > lowest;) {
        if (flags[j - first] && counts(j)) {
          found = j;
          break;
        }
      }
    }
    if (found && (best == nullptr || *found >= best_level)) {
      best_level = *found;
      best = &rule;
    }
  }
  if (best == nullptr) return IgnoreMatch::None;
  return best->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
}

support::Result<void, IgnoreRuleError> GitignoreBuilder::add_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  std::string_view pattern = trim_trailing_spaces(line);
  IgnoreRule rule;
  rule.line = std::string(line);
  if (pattern.starts_with('!')) {
    rule.negated = true;
    pattern.remove_prefix(1);
  }
  if (pattern.ends_with('/')) {
    rule.dir_only = true;
    pattern.remove_suffix(1);
  }
  // A "/" anywhere but at the end anchors the rule at the root; a leading one is only that.
  rule.path_glob = pattern.find('/') != std::string_view::npos;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  // Blank lines, "!" or "/" alone: a rule that could never match anything.
  if (pattern.empty()) return {};
  rule.glob = KIVO_TRY(Glob::compile(pattern, rule.path_glob));
  rules_.push_back(std::move(rule));
  return {};
}

GitignoreMatcher GitignoreBuilder::build() && {
  return GitignoreMatcher(std::move(root_), std::move(rules_));
}

}  // namespace kivo::data

auto fmt::formatter<kivo::data::IgnoreRuleError>::format(const kivo::data::IgnoreRuleError& e,
                                                         format_context& ctx) const
    -> decltype(ctx.out()) {
  using Kind = kivo::data::IgnoreRuleError::Kind;
  std::string_view why = "";
  switch (e.kind) {
    case Kind::UnclosedClass:
      why = "unclosed character class; missing ']'";
      break;
    case Kind::UnknownClassName:
      why = "unknown character class name";
      break;
    case Kind::DanglingEscape:
      why = "dangling '\\' at the end";
      break;
  }
  return fmt::formatter<std::string_view>::format(fmt::format("invalid glob '{}': {}", e.glob, why),
                                                  ctx);
}
