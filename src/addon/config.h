#pragma once
// The constructor's configuration object, read in two stages: read_config checks the presence
// and type of every field (first, before anything else is done), build_fs_config checks the values
// that need more than a type and builds the core configuration (after the log registration).
// Both run on the JavaScript thread.

#include <node_api.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "addon/js_error.h"
#include "addon/value_text.h"
#include "data/config.h"

namespace kivo::addon {

enum class RwMode { Ro, Rw };

struct JsRepoConfig {
  std::string name;
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
};

struct JsDiskCacheConfig {
  std::string path;
  std::optional<double> max_size_bytes;
};

struct JsCacheConfig {
  std::optional<JsDiskCacheConfig> disk_cache;
};

struct JsTelemetryConfig {
  std::optional<std::string> log_level;
};

// The native form of the configuration object. The API key is held as an ApiKey from the start,
// so no debug form of this record can show it.
struct JsKivoFileSystemConfig {
  std::string org;
  data::ApiKey api_key;
  std::vector<JsRepoConfig> repos;
  // A list of names, or one text (which must be "all").
  std::optional<std::variant<std::vector<std::string>, std::string>> mounted_repos;
  std::optional<JsCacheConfig> cache;
  std::optional<std::string> api_base_url;
  std::optional<std::string> vcs_url;
  std::optional<JsTelemetryConfig> telemetry;
  std::optional<RwMode> mode;
};

// First stage: reads the object's fields in their fixed order; the first failure stops it.
JsResult<JsKivoFileSystemConfig> read_config(napi_env env, napi_value object);

// A bookmark or a change id (32 letters), not both; neither gives none. Errors are "InvalidArg",
// and say who was given both (`who`: "repos[0]", "newChange") or which field holds the change id
// (`change_field`) and what it takes.
JsResult<std::optional<protocol::RepoTarget>> repo_target_from_js(
    std::optional<std::string> bookmark, std::optional<std::string> change_id, std::string_view who,
    std::string_view change_field);

// Second stage: the value checks, in order (repositories, mountedRepos, maxSizeBytes), then the
// FsConfig over the defaults.
JsResult<data::FsConfig> build_fs_config(const JsKivoFileSystemConfig& config);

}  // namespace kivo::addon
