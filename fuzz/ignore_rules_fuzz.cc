// Feeds arbitrary rule text and paths to the ignore rules. Input: one flag byte (bit 0: the path
// is a directory, bit 1: the last cut counts), rule text up to the first NUL, then paths, one a
// line. Besides never crashing, the matcher's fast forms must agree with the plain ones:
// - a compiled glob's one-pass prefix and deepest-start matching agree with matching each slice;
// - the look-up form of the path decision agrees with the query form, with the same rules in the
//   top directory and in every directory above the path (as with one rule file copied around).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/ignore/gitignore_matcher.h"
#include "data/ignore/ignore_rules.h"

namespace {

using kivo::data::GitignoreMatcher;
using kivo::data::Glob;
using kivo::data::IgnoreMatch;

constexpr std::size_t kMaxLines = 16;
constexpr std::size_t kMaxPaths = 4;
constexpr std::size_t kMaxDirs = 16;
// The plain forms are quadratic or worse in these; past them an input could outlast the per-input
// time limit without any fault.
constexpr std::size_t kMaxGlobText = 256;
constexpr std::size_t kMaxGlobLine = 256;
constexpr std::size_t kMaxGlobLevels = 16;

void require(bool ok) {
  if (!ok) std::abort();
}

// Each glob against each text: prefixes at every "/" and at the end, starts after every "/".
void check_glob(const Glob& glob, std::string_view text, bool last_cut) {
  if (text.size() > kMaxGlobText) return;
  std::vector<std::size_t> starts{0};
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/') continue;
    cuts.push_back(i);
    starts.push_back(i + 1);
  }
  cuts.push_back(text.size());
  if (cuts.size() > kMaxGlobLevels) return;

  std::vector<char> matched;
  glob.match_prefixes(text, cuts, matched);
  require(matched.size() == cuts.size());
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    require(static_cast<bool>(matched[k]) == glob.matches(text.substr(0, cuts[k])));
  }

  std::ptrdiff_t best = -1;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    if (k + 1 == cuts.size() && !last_cut) break;
    for (std::size_t s : starts) {
      if (s < cuts[k] && static_cast<std::ptrdiff_t>(s) > best &&
          glob.matches(text.substr(s, cuts[k] - s))) {
        best = static_cast<std::ptrdiff_t>(s);
      }
    }
  }
  require(glob.deepest_match_start(text, starts, cuts, last_cut) == best);
}

// The path's components without empty ones, "." and "..", as a normalised repository path.
std::string normalise(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i <= raw.size()) {
    std::size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    const std::string_view part = raw.substr(i, j - i);
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

void check_path(std::string_view rules, const GitignoreMatcher* global, std::string_view raw,
                bool is_dir) {
  const std::string path = normalise(raw);
  std::map<std::string, std::shared_ptr<const GitignoreMatcher>, std::less<>> dirs;
  std::vector<std::string> dir_names{""};
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') dir_names.push_back(path.substr(0, i));
  }
  if (dir_names.size() > kMaxDirs) return;
  for (const std::string& dir : dir_names) {
    kivo::data::GitignoreBuilder builder(kivo::data::ignore_matcher_root(dir));
    kivo::data::add_ignore_rules(builder, rules, "fuzz");
    dirs.emplace(dir, std::make_shared<const GitignoreMatcher>(std::move(builder).build()));
  }
  const kivo::data::DirMatcherLookup lookup =
      [&](std::string_view dir) -> std::shared_ptr<const GitignoreMatcher> {
    auto it = dirs.find(dir);
    return it == dirs.end() ? nullptr : it->second;
  };
  const kivo::data::DirMatcherQuery query = [&](std::string_view dir, std::string_view tested,
                                                bool tested_is_dir) {
    auto it = dirs.find(dir);
    if (it == dirs.end()) return IgnoreMatch::None;
    return it->second->matched_path_or_any_parents(tested, tested_is_dir);
  };
  require(kivo::data::ignore_match_path(lookup, global, path, is_dir) ==
          kivo::data::ignore_match_path(query, global, path, is_dir));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool is_dir = data[0] & 1;
  const bool last_cut = data[0] & 2;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = input.find('\0');
  const std::string_view rules = input.substr(0, nul);
  const std::string_view paths_text =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  std::vector<std::string_view> paths = kivo::data::split_rule_lines(paths_text);
  if (paths.size() > kMaxPaths) paths.resize(kMaxPaths);

  std::vector<std::string_view> lines = kivo::data::split_rule_lines(rules);
  if (lines.size() > kMaxLines) return 0;
  for (std::string_view line : lines) {
    for (bool path_glob : {false, true}) {
      auto glob = Glob::compile(line, path_glob);
      if (!glob.ok()) {
        require(!fmt::format("{}", glob.error()).empty());
        continue;
      }
      if (line.size() > kMaxGlobLine) continue;
      for (std::string_view text : paths) check_glob(*glob, text, last_cut);
    }
  }

  const auto global = kivo::data::build_global_matcher(rules);
  for (std::string_view raw : paths) check_path(rules, global.get(), raw, is_dir);
  return 0;
}
