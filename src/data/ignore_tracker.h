#pragma once
// IgnoreTracker: the ignore rules of one repository. It holds one compiled matcher per directory
// whose ".gitignore"/".kivoignore" gave rules (that directory's ".gitignore" lines followed by its
// ".kivoignore" lines, rooted at "/kivo/<dir>/"), the set of directories already probed, and a
// reference to the instance's global matcher. KivoData owns the trackers and fills them
// (probe_ignore_files); is_ignored asks them.
//
// Thread-safe: both containers are concurrent maps and matchers are immutable once stored. A
// directory's matcher is stored at most once per tracker and never replaced.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "data/ignore/gitignore_matcher.h"
#include "data/kv_cache.h"
#include "support/sharded_map.h"

namespace kivo::data {

class IgnoreTracker {
 public:
  explicit IgnoreTracker(std::shared_ptr<const GitignoreMatcher> global_matcher)
      : global_matcher_(std::move(global_matcher)) {}
  IgnoreTracker(const IgnoreTracker&) = delete;
  IgnoreTracker& operator=(const IgnoreTracker&) = delete;

  // Whether the repository-relative `path` is ignored: the directories above it deepest first,
  // then the global rules; the first decision wins. No I/O.
  bool is_ignored(std::string_view path, bool is_dir) const;

  // Keeps `matcher` for `dir` unless the directory already has one; true when it was stored.
  bool add_dir_matcher(std::string dir, GitignoreMatcher matcher);
  bool has_dir_matcher(std::string_view dir) const;

  // Marks `dir` probed; true when it was not probed before.
  bool mark_probed(std::string dir);
  bool is_probed(std::string_view dir) const;

  const std::shared_ptr<const GitignoreMatcher>& global_matcher() const { return global_matcher_; }

 private:
  support::ShardedMap<std::string, GitignoreMatcher, KeyedStringHash> dir_matchers_;
  support::ShardedMap<std::string, std::monostate, KeyedStringHash> probed_dirs_;
  const std::shared_ptr<const GitignoreMatcher> global_matcher_;
};

}  // namespace kivo::data
