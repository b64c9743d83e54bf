#include "data/ignore_tracker.h"

#include "data/ignore/ignore_rules.h"

namespace kivo::data {

bool IgnoreTracker::is_ignored(std::string_view path, bool is_dir) const {
  const DirMatcherQuery query = [this](std::string_view dir, std::string_view tested,
                                       bool tested_is_dir) {
    return dir_matchers_
        .get(std::string(dir),
             [&](const GitignoreMatcher& m) {
               return m.matched_path_or_any_parents(tested, tested_is_dir);
             })
        .value_or(IgnoreMatch::None);
  };
  return ignore_match_path(query, global_matcher_.get(), path, is_dir);
}

bool IgnoreTracker::add_dir_matcher(std::string dir, GitignoreMatcher matcher) {
  return dir_matchers_.insert_if_absent(std::move(dir), [&] { return std::move(matcher); });
}

bool IgnoreTracker::has_dir_matcher(std::string_view dir) const {
  return dir_matchers_.contains(std::string(dir));
}

bool IgnoreTracker::mark_probed(std::string dir) {
  return probed_dirs_.insert_if_absent(std::move(dir), [] { return std::monostate{}; });
}

bool IgnoreTracker::is_probed(std::string_view dir) const {
  return probed_dirs_.contains(std::string(dir));
}

}  // namespace kivo::data
