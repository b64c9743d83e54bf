#include "data/ignore/ignore_rules.h"

#include <fmt/format.h>

#include <string>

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
