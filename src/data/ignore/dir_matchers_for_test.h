#pragma once
// Test helper: per-directory matchers keyed by repository directory, as a tracker holds them,
// with a record of the directories a decision asked about. Every decision is taken both through
// the look-up form and through the query form, which must agree.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/ignore/ignore_rules.h"

namespace kivo::data {

class DirMatchersForTest {
 public:
  // `dir` is repository-relative ("" for the top, "a/b" below it).
  void add(std::string dir, std::string_view text) {
    GitignoreBuilder builder(ignore_matcher_root(dir));
    add_ignore_rules(builder, text, "test");
    matchers_.insert_or_assign(
        std::move(dir), std::make_shared<const GitignoreMatcher>(std::move(builder).build()));
  }

  DirMatcherLookup lookup() {
    return [this](std::string_view dir) -> std::shared_ptr<const GitignoreMatcher> {
      asked.emplace_back(dir);
      auto it = matchers_.find(std::string(dir));
      return it == matchers_.end() ? nullptr : it->second;
    };
  }

  DirMatcherQuery query() const {
    return [this](std::string_view dir, std::string_view tested, bool is_dir) {
      auto it = matchers_.find(std::string(dir));
      if (it == matchers_.end()) return IgnoreMatch::None;
      return it->second->matched_path_or_any_parents(tested, is_dir);
    };
  }

  bool ignored(const GitignoreMatcher* global, std::string_view path, bool is_dir = false) {
    const bool by_lookup = ignore_match_path(lookup(), global, path, is_dir);
    const bool by_query = ignore_match_path(query(), global, path, is_dir);
    EXPECT_EQ(by_lookup, by_query) << "the two forms differ on \"" << path << "\"";
    return by_lookup;
  }

  std::vector<std::string> asked;

 private:
  std::map<std::string, std::shared_ptr<const GitignoreMatcher>> matchers_;
};

}  // namespace kivo::data
