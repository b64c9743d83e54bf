#include "data/ignore/ignore_rules.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;

const std::string_view DEFAULT_KIVOIGNORE =
    R"(# Kivo ignore rules. Files matching these patterns are kept in local
# ephemeral storage: no blob upload, no tree mutation, no ref update.
# Edit this file to customize. Regenerate defaults with:
#   kivo dump-default-kivoignore > ~/.config/kivo/.kivoignore

# .kivoignore files are configuration, never themselves ignored.
!.kivoignore

# Vim swap, backup, undo
*.swp
*.swo
*.swn
*~
.*.sw[a-p]

# Emacs auto-save, lock, backup
\#*#
.\#*
*.elc
.emacs.desktop
.emacs.desktop.lock

# JetBrains — per-user workspace files only (project .idea/ is often committed)
*.iws
.idea/workspace.xml
.idea/tasks.xml
.idea/shelf/
.idea/httpRequests/

# VS Code — crash reports and ephemeral state
*.vsix
.vscode/.ropeproject/
.vscode-server/

# Sublime Text workspace files (project files are often committed)
*.sublime-workspace

# Zed editor
.zed/settings.local.json

# macOS metadata
.DS_Store
.AppleDouble
.LSOverride
._*
.Spotlight-V100
.Trashes
.fseventsd

# Windows metadata
Thumbs.db
ehthumbs.db
Desktop.ini
$RECYCLE.BIN/

# Linux
.Trash-*

# Direnv, nix-direnv
.direnv/

# Version control internals (nested repos)
.hg/

# Core dumps
core
core.[0-9]*
)";

std::vector<std::string_view> split_rule_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

void add_ignore_rules(GitignoreBuilder& builder, std::string_view text, std::string_view source) {
  for (std::string_view line : split_rule_lines(text)) {
    auto added = builder.add_line(line);
    if (!added.ok()) {
      KIVO_WARN("kivo_core::kivo_data", "skipping malformed .kivoignore rule",
                trace::field("source", source), trace::field("line", line),
                trace::field_error("err", added.error()));
    }
  }
}

std::shared_ptr<const GitignoreMatcher> build_global_matcher(std::string_view text) {
  GitignoreBuilder builder(std::string(kIgnoreMatchRoot) + "/");
  add_ignore_rules(builder, text, "kivoignore");
  add_ignore_rules(builder, "!.kivoignore\n", "kivoignore-guard");
  return std::make_shared<const GitignoreMatcher>(std::move(builder).build());
}

std::string ignore_matcher_root(std::string_view dir) {
  return dir.empty() ? fmt::format("{}/", kIgnoreMatchRoot)
                     : fmt::format("{}/{}/", kIgnoreMatchRoot, dir);
}

namespace {

// A directory's matcher with where its part of the path starts: after the directory and its
// "/" (and one more "/" when the path holds two in a row, as the root is stripped).
struct DirMatcher {
  std::size_t from;
  std::shared_ptr<const GitignoreMatcher> matcher;
};

// The start of the text a matcher rooted at path[0, slash) tests; none when that text is empty
// or still starts with "/", which no rule of that directory decides.
std::optional<std::size_t> text_start(std::string_view path, std::size_t after_root) {
  std::size_t from = after_root;
  if (from < path.size() && path[from] == '/') ++from;
  if (from >= path.size() || path[from] == '/') return std::nullopt;
  return from;
}

// Rules with a "**" spanning directories, one entry per distinct rule text, with the starts of
// every directory that holds it.
struct SpanningRule {
  const IgnoreRule* rule;
  std::vector<std::size_t> starts;  // descending as gathered
};

}  // namespace

bool ignore_match_path(const DirMatcherLookup& lookup_dir, const GitignoreMatcher* global_matcher,
                       std::string_view path, bool is_dir) {
  const PathLevels levels(path);
  const std::size_t last = levels.ends.size() - 1;

  // The enclosing directories with a matcher, deepest first: each prefix ending before a "/",
  // then the top (a "/" at the very start only leads to the top).
  std::vector<DirMatcher> dirs;
  auto add = [&](std::string_view dir, std::size_t after_root) {
    auto matcher = lookup_dir(dir);
    if (matcher == nullptr || matcher->rules().empty()) return;
    if (auto from = text_start(path, after_root)) dirs.push_back({*from, std::move(matcher)});
  };
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    add(path.substr(0, slash), slash + 1);
  }
  add(std::string_view(), 0);

  // The deepest directory whose rules match the path or a parent below it decides. Rules
  // without "/" give the same answer at a level in every directory, so each distinct one is
  // run once over the levels; rules with a fixed number of "/" can match one level only.
  std::unordered_map<std::string_view, std::optional<std::size_t>> deepest_name_match;
  std::unordered_map<std::string_view, SpanningRule> spanning;
  std::optional<std::size_t> decider;  // index into dirs
  for (std::size_t d = 0; d < dirs.size() && !decider; ++d) {
    const std::size_t from = dirs[d].from;
    const std::size_t first = levels.first_level_from(from);
    for (const IgnoreRule& rule : dirs[d].matcher->rules()) {
      auto counts = [&](std::size_t j) { return !rule.dir_only || j < last || is_dir; };
      if (!rule.path_glob) {
        auto [it, fresh] = deepest_name_match.try_emplace(rule.line);
        if (fresh) {
          for (std::size_t j = last + 1; j-- > 0;) {
            if (counts(j) && rule.glob.matches(levels.base_name(j))) {
              it->second = j;
              break;
            }
          }
        }
        if (it->second && *it->second >= first) decider = d;
      } else if (const int slashes = rule.glob.fixed_slashes(); slashes >= 0) {
        const std::size_t j = first + static_cast<std::size_t>(slashes);
        if (j <= last && counts(j) && rule.glob.matches(path.substr(from, levels.ends[j] - from))) {
          decider = d;
        }
      } else {
        auto [it, fresh] = spanning.try_emplace(rule.line, SpanningRule{&rule, {}});
        it->second.starts.push_back(from);
      }
      if (decider) break;
    }
  }
  // A spanning rule may match for a deeper directory than the one found so far.
  std::size_t best_from = decider ? dirs[*decider].from : 0;
  bool any = decider.has_value();
  for (auto& [line, group] : spanning) {
    std::reverse(group.starts.begin(), group.starts.end());
    const std::ptrdiff_t start = group.rule->glob.deepest_match_start(
        path, group.starts, levels.ends, !group.rule->dir_only || is_dir);
    if (start >= 0 && (!any || static_cast<std::size_t>(start) > best_from)) {
      best_from = static_cast<std::size_t>(start);
      any = true;
    }
  }
  if (any) {
    for (const DirMatcher& dir : dirs) {
      if (dir.from != best_from) continue;
      const IgnoreMatch m = dir.matcher->decide(levels, dir.from, is_dir);
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
  }
  if (global_matcher == nullptr) return false;
  const auto from = text_start(path, 0);
  if (!from) return false;
  return global_matcher->decide(levels, *from, is_dir) == IgnoreMatch::Ignore;
}

bool ignore_match_path(const DirMatcherQuery& query_dir, const GitignoreMatcher* global_matcher,
                       std::string_view path, bool is_dir) {
  const std::string tested = fmt::format("{}/{}", kIgnoreMatchRoot, path);
  // Enclosing directories, deepest first: every prefix that ends just before a "/", then the top.
  std::string_view dir = path;
  do {
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    const IgnoreMatch m = query_dir(dir, tested, is_dir);
    if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
  } while (!dir.empty());
  if (global_matcher == nullptr) return false;
  return global_matcher->matched_path_or_any_parents(tested, is_dir) == IgnoreMatch::Ignore;
}

}  // namespace kivo::data
