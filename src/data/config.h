#pragma once
// FsConfig: the whole configuration of one file-system instance, with its defaults, and the
// pieces it is made of. No configuration file is read: the add-on starts from
// FsConfig::defaults(), puts its organisations in with with_repos and overwrites the few fields
// its constructor object sets.
//
// The API key is held as an ApiKey, whose debug form is redacted and which has no display form,
// so printing a configuration can never show it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/cache/cache_config.h"
#include "protocol/ids.h"
#include "protocol/repo_target.h"
#include "support/result.h"

namespace kivo::data {

struct PrefetchConfig {
  std::optional<std::uint64_t> max_depth;  // none: no depth limit
  std::uint64_t concurrency = 8;           // blob loads at once, over all walks
  double fill_ratio = 0.8;                 // "blobs" memory fill at which walks stop descending
  bool enabled = true;
};

// A secret text. Its debug form is redacted and it has no display form; expose() is for the one
// place that must send it.
class ApiKey {
 public:
  ApiKey() = default;
  explicit ApiKey(std::string key) : key_(std::move(key)) {}
  const std::string& expose() const { return key_; }
  bool operator==(const ApiKey&) const = default;

 private:
  std::string key_;
};

// The repositories of an organisation that are mounted; membership is byte for byte.
struct MountedRepos {
  std::set<std::string, std::less<>> names;

  // None mounts every repository; an empty set none.
  static bool contains(const std::optional<MountedRepos>& repos, std::string_view name);
};

struct RepoConfig {
  std::string name;
  std::optional<protocol::RepoTarget> target;  // none: the repository's default revision
};

struct OrgConfig {
  std::string name;
  std::vector<RepoConfig> repos;
  ApiKey api_key;
  std::optional<MountedRepos> mounted_repos;  // none: every repository
};

struct FsConfig {
  PrefetchConfig prefetch;
  CacheConfig cache;
  std::vector<OrgConfig> orgs;  // in configuration order
  // The default value (the temporary directory joined with "kivofs-wal") means none was set.
  std::filesystem::path wal_dir;
  std::chrono::nanoseconds wal_flush_idle{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds wal_flush_max_age{std::chrono::seconds(10)};
  std::chrono::nanoseconds wal_sweep_interval{std::chrono::milliseconds(100)};
  std::uint64_t wal_initial_size = 64ULL << 20;
  std::string api_base_url;  // without "/v1"
  std::string vcs_url;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool read_only = false;

  static FsConfig defaults();
  // Replaces the organisations; nothing else changes.
  FsConfig with_repos(std::vector<OrgConfig> orgs) &&;
};

// TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

// The error of building a RepoTarget from user options.
struct RepoTargetError {
  struct BothGiven {};
  struct InvalidChangeId {
    std::string input;
    protocol::ChangeIdParseError error;
  };
  std::variant<BothGiven, InvalidChangeId> v;
};

// A bookmark or a change id (reverse hex), not both; neither gives none.
support::Result<std::optional<protocol::RepoTarget>, RepoTargetError> repo_target_from_options(
    std::optional<std::string> bookmark, std::optional<std::string> change_id);

std::string debug_string(const ApiKey& key, bool pretty = false);
std::string debug_string(const PrefetchConfig& c, bool pretty = false);
std::string debug_string(const CacheMemoryConfig& c, bool pretty = false);
std::string debug_string(const DiskCacheConfig& c, bool pretty = false);
std::string debug_string(const CacheConfig& c, bool pretty = false);
std::string debug_string(const MountedRepos& m, bool pretty = false);
std::string debug_string(const RepoConfig& c, bool pretty = false);
std::string debug_string(const OrgConfig& c, bool pretty = false);
std::string debug_string(const FsConfig& c, bool pretty = false);
std::string debug_string(const RepoTargetError& e, bool pretty = false);

}  // namespace kivo::data

template <>
struct fmt::formatter<kivo::data::RepoTargetError> : fmt::formatter<std::string_view> {
  auto format(const kivo::data::RepoTargetError& e, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};
