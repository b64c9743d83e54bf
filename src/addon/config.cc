#include "addon/config.h"

#include <fmt/format.h>

#include <utility>

#include "client/endpoint.h"
#include "support/text.h"

namespace kivo::addon {

using support::err;

namespace {

constexpr std::string_view kOnOrg = " on JsKivoFileSystemConfig.org";
constexpr std::string_view kOnApiKey = " on JsKivoFileSystemConfig.apiKey";
constexpr std::string_view kOnRepos = " on JsKivoFileSystemConfig.repos";
constexpr std::string_view kOnMountedRepos = " on JsKivoFileSystemConfig.mountedRepos";
constexpr std::string_view kOnCache = " on JsKivoFileSystemConfig.cache";
constexpr std::string_view kOnApiBaseUrl = " on JsKivoFileSystemConfig.apiBaseUrl";
constexpr std::string_view kOnVcsUrl = " on JsKivoFileSystemConfig.vcsUrl";
constexpr std::string_view kOnTelemetry = " on JsKivoFileSystemConfig.telemetry";
constexpr std::string_view kOnMode = " on JsKivoFileSystemConfig.mode";
constexpr std::string_view kOnRepoName = " on JsRepoConfig.name";
constexpr std::string_view kOnRepoBookmark = " on JsRepoConfig.bookmark";
constexpr std::string_view kOnRepoChangeId = " on JsRepoConfig.changeId";
constexpr std::string_view kOnDiskCache = " on JsCacheConfig.diskCache";
constexpr std::string_view kOnDiskPath = " on JsDiskCacheConfig.path";
constexpr std::string_view kOnDiskMax = " on JsDiskCacheConfig.maxSizeBytes";
constexpr std::string_view kOnLogLevel = " on JsTelemetryConfig.logLevel";

JsError suffixed(JsError e, std::string_view suffix) {
  e.reason += suffix;
  return e;
}

JsError missing(std::string_view field) {
  return JsError::invalid_arg(fmt::format("Missing field `{}`", field));
}

// A property of `object`; none when it reads `undefined`. `null` is present.
JsResult<std::optional<napi_value>> get_field(napi_env env, napi_value object,
                                              std::string_view name) {
  napi_value key = nullptr;
  napi_status s = napi_create_string_utf8(env, name.data(), name.size(), &key);
  if (s != napi_ok) {
    return err(
        JsError::from_status(s, fmt::format("Failed to create property key with `{}`", name)));
  }
  napi_value value = nullptr;
  s = napi_get_property(env, object, key, &value);
  if (s != napi_ok) {
    return err(
        JsError::from_status(s, fmt::format("Failed to get property with field `{}`", name)));
  }
  napi_valuetype type = napi_undefined;
  s = napi_typeof(env, value, &type);
  if (s != napi_ok) {
    return err(
        JsError::from_status(s, fmt::format("Failed to get property with field `{}`", name)));
  }
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

// A required string field; a missing one gives "Missing field" without the field's own suffix.
JsResult<std::string> required_string(napi_env env, napi_value object, std::string_view name,
                                      std::string_view suffix) {
  auto v = get_field(env, object, name);
  if (!v.ok()) return err(suffixed(std::move(v).error(), suffix));
  if (!*v) return err(missing(name));
  auto s = to_string(env, **v);
  if (!s.ok()) return err(suffixed(std::move(s).error(), suffix));
  return std::move(s).value();
}

JsResult<std::optional<std::string>> optional_string(napi_env env, napi_value object,
                                                     std::string_view name,
                                                     std::string_view suffix) {
  auto v = get_field(env, object, name);
  if (!v.ok()) return err(suffixed(std::move(v).error(), suffix));
  if (!*v) return std::optional<std::string>();
  auto s = to_string(env, **v);
  if (!s.ok()) return err(suffixed(std::move(s).error(), suffix));
  return std::optional<std::string>(std::move(s).value());
}

JsResult<JsRepoConfig> read_repo(napi_env env, napi_value object) {
  JsRepoConfig repo;
  auto name = required_string(env, object, "name", kOnRepoName);
  if (!name.ok()) return err(std::move(name).error());
  repo.name = std::move(name).value();
  auto bookmark = optional_string(env, object, "bookmark", kOnRepoBookmark);
  if (!bookmark.ok()) return err(std::move(bookmark).error());
  repo.bookmark = std::move(bookmark).value();
  auto change_id = optional_string(env, object, "changeId", kOnRepoChangeId);
  if (!change_id.ok()) return err(std::move(change_id).error());
  repo.change_id = std::move(change_id).value();
  return repo;
}

JsResult<std::vector<JsRepoConfig>> read_repos(napi_env env, napi_value array) {
  std::uint32_t len = 0;
  napi_status s = napi_get_array_length(env, array, &len);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to get Array length"));
  std::vector<JsRepoConfig> repos;
  repos.reserve(len);
  for (std::uint32_t i = 0; i < len; ++i) {
    napi_value element = nullptr;
    s = napi_get_element(env, array, i, &element);
    if (s != napi_ok) {
      return err(JsError::from_status(s, fmt::format("Failed to get element with index `{}`", i)));
    }
    auto repo = read_repo(env, element);
    if (!repo.ok()) return err(std::move(repo).error());
    repos.push_back(std::move(repo).value());
  }
  return repos;
}

using MountedValue = std::variant<std::vector<std::string>, std::string>;

JsResult<MountedValue> read_mounted(napi_env env, napi_value value) {
  bool is_array = false;
  napi_status s = napi_is_array(env, value, &is_array);
  if (s != napi_ok)
    return err(JsError::from_status(s, "Failed to check whether value is an array"));
  if (is_array) {
    std::uint32_t len = 0;
    s = napi_get_array_length(env, value, &len);
    if (s != napi_ok) return err(JsError::from_status(s, "Failed to get Array length"));
    std::vector<std::string> names;
    names.reserve(len);
    for (std::uint32_t i = 0; i < len; ++i) {
      napi_value element = nullptr;
      s = napi_get_element(env, value, i, &element);
      if (s != napi_ok) {
        return err(
            JsError::from_status(s, fmt::format("Failed to get element with index `{}`", i)));
      }
      auto name = to_string(env, element);
      if (!name.ok()) return err(std::move(name).error());
      names.push_back(std::move(name).value());
    }
    return MountedValue(std::move(names));
  }
  napi_valuetype type = napi_undefined;
  s = napi_typeof(env, value, &type);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to get the type of a value"));
  if (type == napi_string) {
    auto text = to_string(env, value);
    if (!text.ok()) return err(std::move(text).error());
    return MountedValue(std::move(text).value());
  }
  return err(JsError::invalid_arg(fmt::format(
      "Value of type `{}` matches neither accepted kind: an array of strings or a string",
      type_name(env, value))));
}

JsResult<JsCacheConfig> read_cache(napi_env env, napi_value object) {
  JsCacheConfig cache;
  auto disk = get_field(env, object, "diskCache");
  if (!disk.ok()) return err(suffixed(std::move(disk).error(), kOnDiskCache));
  if (!*disk) return cache;
  JsDiskCacheConfig dc;
  auto path = required_string(env, **disk, "path", kOnDiskPath);
  if (!path.ok()) return err(suffixed(std::move(path).error(), kOnDiskCache));
  dc.path = std::move(path).value();
  auto max = get_field(env, **disk, "maxSizeBytes");
  if (!max.ok()) {
    return err(suffixed(suffixed(std::move(max).error(), kOnDiskMax), kOnDiskCache));
  }
  if (*max) {
    auto n = to_number(env, **max);
    if (!n.ok()) return err(suffixed(suffixed(std::move(n).error(), kOnDiskMax), kOnDiskCache));
    dc.max_size_bytes = *n;
  }
  cache.disk_cache = std::move(dc);
  return cache;
}

JsResult<RwMode> read_mode(napi_env env, napi_value value) {
  auto text = to_string(env, value);
  if (!text.ok()) {
    JsError e = std::move(text).error();
    e.reason = "Failed to convert napi value into enum `RwMode`. " + e.reason;
    return err(std::move(e));
  }
  if (*text == "ro") return RwMode::Ro;
  if (*text == "rw") return RwMode::Rw;
  return err(JsError::invalid_arg(fmt::format(
      "value `{}` does not match any variant of enum `RwMode`", support::debug_quoted(*text))));
}

}  // namespace

JsResult<JsKivoFileSystemConfig> read_config(napi_env env, napi_value object) {
  JsKivoFileSystemConfig c;

  auto org = required_string(env, object, "org", kOnOrg);
  if (!org.ok()) return err(std::move(org).error());
  c.org = std::move(org).value();

  auto key = required_string(env, object, "apiKey", kOnApiKey);
  if (!key.ok()) return err(std::move(key).error());
  c.api_key = data::ApiKey(std::move(key).value());

  auto repos = get_field(env, object, "repos");
  if (!repos.ok()) return err(suffixed(std::move(repos).error(), kOnRepos));
  if (!*repos) return err(missing("repos"));
  auto repo_list = read_repos(env, **repos);
  if (!repo_list.ok()) return err(suffixed(std::move(repo_list).error(), kOnRepos));
  c.repos = std::move(repo_list).value();

  auto mounted = get_field(env, object, "mountedRepos");
  if (!mounted.ok()) return err(suffixed(std::move(mounted).error(), kOnMountedRepos));
  if (*mounted) {
    auto m = read_mounted(env, **mounted);
    if (!m.ok()) return err(suffixed(std::move(m).error(), kOnMountedRepos));
    c.mounted_repos = std::move(m).value();
  }

  auto cache = get_field(env, object, "cache");
  if (!cache.ok()) return err(suffixed(std::move(cache).error(), kOnCache));
  if (*cache) {
    auto cc = read_cache(env, **cache);
    if (!cc.ok()) return err(suffixed(std::move(cc).error(), kOnCache));
    c.cache = std::move(cc).value();
  }

  auto api = optional_string(env, object, "apiBaseUrl", kOnApiBaseUrl);
  if (!api.ok()) return err(std::move(api).error());
  c.api_base_url = std::move(api).value();

  auto vcs = optional_string(env, object, "vcsUrl", kOnVcsUrl);
  if (!vcs.ok()) return err(std::move(vcs).error());
  c.vcs_url = std::move(vcs).value();

  auto telemetry = get_field(env, object, "telemetry");
  if (!telemetry.ok()) return err(suffixed(std::move(telemetry).error(), kOnTelemetry));
  if (*telemetry) {
    auto level = optional_string(env, **telemetry, "logLevel", kOnLogLevel);
    if (!level.ok()) return err(suffixed(std::move(level).error(), kOnTelemetry));
    c.telemetry = JsTelemetryConfig{std::move(level).value()};
  }

  auto mode = get_field(env, object, "mode");
  if (!mode.ok()) return err(suffixed(std::move(mode).error(), kOnMode));
  if (*mode) {
    auto m = read_mode(env, **mode);
    if (!m.ok()) return err(suffixed(std::move(m).error(), kOnMode));
    c.mode = *m;
  }
  return c;
}

JsResult<std::optional<protocol::RepoTarget>> repo_target_from_js(
    std::optional<std::string> bookmark, std::optional<std::string> change_id) {
  auto target = data::repo_target_from_options(std::move(bookmark), std::move(change_id));
  if (!target.ok()) return err(JsError::invalid_arg(fmt::format("{}", target.error())));
  return std::move(target).value();
}

JsResult<data::FsConfig> build_fs_config(const JsKivoFileSystemConfig& config) {
  std::vector<data::RepoConfig> repos;
  repos.reserve(config.repos.size());
  for (const JsRepoConfig& r : config.repos) {
    auto target = repo_target_from_js(r.bookmark, r.change_id);
    if (!target.ok()) return err(std::move(target).error());
    repos.push_back(data::RepoConfig{r.name, std::move(target).value()});
  }

  auto mounted = mounted_repos_from(config.mounted_repos);
  if (!mounted.ok()) return err(JsError::invalid_arg(std::move(mounted).error()));

  data::OrgConfig org;
  org.name = config.org;
  org.repos = std::move(repos);
  org.api_key = config.api_key;
  if (*mounted) org.mounted_repos = data::MountedRepos{std::move(**mounted)};

  std::vector<data::OrgConfig> orgs;
  orgs.push_back(std::move(org));
  data::FsConfig fs = data::FsConfig::defaults().with_repos(std::move(orgs));
  fs.read_only = config.mode == RwMode::Ro;

  if (config.cache && config.cache->disk_cache) {
    const JsDiskCacheConfig& dc = *config.cache->disk_cache;
    if (dc.max_size_bytes) {
      auto bytes = non_negative_finite("disk_cache.max_size_bytes", *dc.max_size_bytes);
      if (!bytes.ok()) return err(JsError::invalid_arg(std::move(bytes).error()));
      fs.cache.disk.v = data::DiskCacheConfig::Enabled{dc.path, *bytes};
    } else {
      fs.cache.disk.v = data::DiskCacheConfig::Auto{dc.path};
    }
  }
  // The API key goes out with every call: never in clear beyond this machine.
  for (const std::optional<std::string>* url : {&config.api_base_url, &config.vcs_url}) {
    if (!*url) continue;
    if (auto refusal = client::insecure_endpoint(**url)) {
      return err(JsError::invalid_arg(std::move(*refusal)));
    }
  }
  if (config.api_base_url) fs.api_base_url = strip_v1(*config.api_base_url);
  if (config.vcs_url) fs.vcs_url = *config.vcs_url;
  return fs;
}

}  // namespace kivo::addon
