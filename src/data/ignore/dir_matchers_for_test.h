#pragma once
// Test helper: per-directory matchers keyed by repository directory, as a tracker holds them,
// with a record of the directories a decision asked about.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data/ignore/ignore_rules.h"

namespace kivo::data {

class DirMatchersForTest {
 public:
  // `dir` is repository-relative ("" for the top, "a/b" below it).
  void add(std::string dir, std::string_view text) {
    GitignoreBuilder builder(dir.empty() ? "/kivo/" : "/kivo/" + dir + "/");
    add_ignore_rules(builder, text, "test");
    matchers_.insert_or_assign(std::move(dir), std::move(builder).build());
  }

  DirMatcherQuery query() {
    return [this](std::string_view dir, std::string_view tested, bool is_dir) {
      asked.emplace_back(dir);
      auto it = matchers_.find(std::string(dir));
      if (it == matchers_.end()) return IgnoreMatch::None;
      return it->second.matched_path_or_any_parents(tested, is_dir);
    };
  }

  bool ignored(const GitignoreMatcher* global, std::string_view path, bool is_dir = false) {
    return ignore_match_path(query(), global, path, is_dir);
  }

  std::vector<std::string> asked;

 private:
  std::map<std::string, GitignoreMatcher> matchers_;
};

}  // namespace kivo::data
