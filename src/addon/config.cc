/*
 * Turns the JavaScript configuration object into a JsKivoFileSystemConfig through Node-API, then
 * into the core data::FsConfig. read_config walks the object's fields in a fixed order using
 * get_field, the string readers and the read_* helpers, and returns at the first failure. Each
 * failure's reason gets a suffix naming the field: the innermost suffix comes first, and each
 * enclosing map_err appends its own after it. build_fs_config takes the finished record, checks
 * names, duplicate repositories, the disk cache and the URLs, and fills an FsConfig with one
 * organisation over its defaults. repo_target_from_js is also used by build_fs_config for each
 * repository.
 */
#include "addon/config.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "addon/args.h"
#include "client/endpoint.h"
#include "support/text.h"

namespace kivo::addon {

using support::err;

namespace {

// Suffixes appended to error reasons. They are static views, so the lambdas made by on(), which
// capture a view by value, stay valid for as long as the error chain runs.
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

// Takes the error by value and appends to its reason, so chained map_err calls build the reason
// innermost first, e.g. "… on JsDiskCacheConfig.maxSizeBytes on JsCacheConfig.diskCache on
// JsKivoFileSystemConfig.cache".
JsError suffixed(JsError e, std::string_view suffix) {
  e.reason += suffix;
  return e;
}

// The error of a field's value with `suffix` (which says the field) added, for map_err.
auto on(std::string_view suffix) {
  // The lambda holds only the view, so `suffix` must outlive the call chain; every call of on() in
  // this file passes one of the constants above.
  return [suffix](JsError e) { return suffixed(std::move(e), suffix); };
}

// Built without any suffix, so the message names the field only by its JavaScript name, e.g.
// "Missing field `org`".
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
  // napi_get_property does an ordinary property read, so an inherited property or a getter counts
  // as present.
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
  // A property set explicitly to undefined is treated exactly like one that is not there.
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

// A required string field; a missing one gives "Missing field" without the field's own suffix.
JsResult<std::string> required_string(napi_env env, napi_value object, std::string_view name,
                                      std::string_view suffix) {
  std::optional<napi_value> v = KIVO_TRY(get_field(env, object, name).map_err(on(suffix)));
  if (!v) return err(missing(name));
  // to_string decides which JavaScript values convert; its failure carries this field's suffix.
  return KIVO_TRY(to_string(env, *v).map_err(on(suffix)));
}

JsResult<std::optional<std::string>> optional_string(napi_env env, napi_value object,
                                                     std::string_view name,
                                                     std::string_view suffix) {
  std::optional<napi_value> v = KIVO_TRY(get_field(env, object, name).map_err(on(suffix)));
  // Absence gives an empty optional, while a present value that to_string rejects is an error
  // rather than absent.
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(KIVO_TRY(to_string(env, *v).map_err(on(suffix))));
}

// Objects are read field by field: anything else (null, a string, a hole of an array) would read
// as an object with every field missing, or fail without saying which field was wrong.
JsResult<void> expect_object(napi_env env, napi_value value, std::string_view what) {
  napi_valuetype type = napi_undefined;
  napi_status s = napi_typeof(env, value, &type);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to get the type of a value"));
  // Functions are accepted as well, since their properties are read the same way.
  if (type == napi_object || type == napi_function) return {};
  return err(JsError::invalid_arg(
      fmt::format("expected an object{}, got {}", what, type_name(env, value))));
}

JsResult<JsRepoConfig> read_repo(napi_env env, napi_value object, std::uint32_t index) {
  // The index goes into the message, e.g. "expected an object at index 2, got …", because an array
  // element has no field name.
  KIVO_TRY(expect_object(env, object, fmt::format(" at index {}", index)));
  JsRepoConfig repo;
  // Fields are read in the order name, bookmark, changeId; whether bookmark and changeId conflict
  // is decided later in build_fs_config.
  repo.name = KIVO_TRY(required_string(env, object, "name", kOnRepoName));
  repo.bookmark = KIVO_TRY(optional_string(env, object, "bookmark", kOnRepoBookmark));
  repo.change_id = KIVO_TRY(optional_string(env, object, "changeId", kOnRepoChangeId));
  return repo;
}

JsResult<std::vector<JsRepoConfig>> read_repos(napi_env env, napi_value array) {
  std::uint32_t len = 0;
  // Node-API refuses the length of a value that is not an array, so `repos: null` or a plain
  // object fails here with a status error, which read_config then suffixes with the repos field.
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
    // The loop stops at the first bad element, and the entries read so far are dropped with the
    // vector.
    repos.push_back(KIVO_TRY(read_repo(env, element, i)));
  }
  return repos;
}

using MountedValue = std::variant<std::vector<std::string>, std::string>;

JsResult<MountedValue> read_mounted(napi_env env, napi_value value) {
  bool is_array = false;
  // The array check comes first because napi_typeof reports an array as an object, which would
  // otherwise fall to the refusal at the end.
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
      // Elements are converted with to_string in order; the first failure ends the read.
      names.push_back(KIVO_TRY(to_string(env, element)));
    }
    return MountedValue(std::move(names));
  }
  napi_valuetype type = napi_undefined;
  s = napi_typeof(env, value, &type);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to get the type of a value"));
  // A single string is kept as given; which strings are allowed is decided later by
  // mounted_repos_from in build_fs_config.
  if (type == napi_string) {
    return MountedValue(KIVO_TRY(to_string(env, value)));
  }
  // Numbers, booleans, null and plain objects all end here as InvalidArg.
  return err(JsError::invalid_arg(fmt::format(
      "Value of type `{}` matches neither accepted kind: an array of strings or a string",
      type_name(env, value))));
}

JsResult<JsCacheConfig> read_cache(napi_env env, napi_value object) {
  KIVO_TRY(expect_object(env, object, ""));
  JsCacheConfig cache;
  std::optional<napi_value> disk =
      KIVO_TRY(get_field(env, object, "diskCache").map_err(on(kOnDiskCache)));
  // A cache object without diskCache yields an empty JsCacheConfig, so build_fs_config keeps the
  // default disk cache setting.
  if (!disk) return cache;
  KIVO_TRY(expect_object(env, *disk, "").map_err(on(kOnDiskCache)));
  JsDiskCacheConfig dc;
  // path is required; its own suffix is appended first and the diskCache suffix after it.
  dc.path = KIVO_TRY(required_string(env, *disk, "path", kOnDiskPath).map_err(on(kOnDiskCache)));
  std::optional<napi_value> max = KIVO_TRY(
      get_field(env, *disk, "maxSizeBytes").map_err(on(kOnDiskMax)).map_err(on(kOnDiskCache)));
  if (max) {
    // Kept as a raw double here; build_fs_config checks its range with non_negative_finite.
    dc.max_size_bytes =
        KIVO_TRY(to_number(env, *max).map_err(on(kOnDiskMax)).map_err(on(kOnDiskCache)));
  }
  cache.disk_cache = std::move(dc);
  return cache;
}

JsResult<RwMode> read_mode(napi_env env, napi_value value) {
  auto text = to_string(env, value);
  if (!text.ok()) {
    JsError e = std::move(text).error();
    // The text is prefixed rather than suffixed, so the mode suffix from read_config still comes
    // last: "Failed to convert napi value into enum `RwMode`. <reason> on
    // JsKivoFileSystemConfig.mode".
    e.reason = "Failed to convert napi value into enum `RwMode`. " + e.reason;
    return err(std::move(e));
  }
  // Matching is exact and case-sensitive, so "RO" or " ro" falls through to the error below.
  if (*text == "ro") return RwMode::Ro;
  if (*text == "rw") return RwMode::Rw;
  return err(JsError::invalid_arg(fmt::format(
      "value `{}` does not match any variant of enum `RwMode`", support::debug_quoted(*text))));
}

}  // namespace

JsResult<JsKivoFileSystemConfig> read_config(napi_env env, napi_value object) {
  JsKivoFileSystemConfig c;
  // Checked before any field, so a non-object gives one clear error instead of a missing `org`.
  KIVO_TRY(expect_object(env, object, " for the configuration"));

  c.org = KIVO_TRY(required_string(env, object, "org", kOnOrg));
  // The string moves straight into ApiKey, so the record never keeps the key as a plain
  // std::string.
  c.api_key = data::ApiKey(KIVO_TRY(required_string(env, object, "apiKey", kOnApiKey)));

  std::optional<napi_value> repos = KIVO_TRY(get_field(env, object, "repos").map_err(on(kOnRepos)));
  // repos is required but read with get_field, so absence gives the plain missing-field error,
  // while a failed read carries the repos suffix.
  if (!repos) return err(missing("repos"));
  c.repos = KIVO_TRY(read_repos(env, *repos).map_err(on(kOnRepos)));

  std::optional<napi_value> mounted =
      KIVO_TRY(get_field(env, object, "mountedRepos").map_err(on(kOnMountedRepos)));
  // When mountedRepos is absent, c.mounted_repos stays empty and is passed to mounted_repos_from
  // in that state.
  if (mounted) c.mounted_repos = KIVO_TRY(read_mounted(env, *mounted).map_err(on(kOnMountedRepos)));

  std::optional<napi_value> cache = KIVO_TRY(get_field(env, object, "cache").map_err(on(kOnCache)));
  if (cache) c.cache = KIVO_TRY(read_cache(env, *cache).map_err(on(kOnCache)));

  c.api_base_url = KIVO_TRY(optional_string(env, object, "apiBaseUrl", kOnApiBaseUrl));
  c.vcs_url = KIVO_TRY(optional_string(env, object, "vcsUrl", kOnVcsUrl));

  std::optional<napi_value> telemetry =
      KIVO_TRY(get_field(env, object, "telemetry").map_err(on(kOnTelemetry)));
  // A telemetry object without logLevel still sets c.telemetry, with an empty log_level; only a
  // missing telemetry leaves it unset.
  if (telemetry) {
    KIVO_TRY(expect_object(env, *telemetry, "").map_err(on(kOnTelemetry)));
    c.telemetry = JsTelemetryConfig{KIVO_TRY(
        optional_string(env, *telemetry, "logLevel", kOnLogLevel).map_err(on(kOnTelemetry)))};
  }

  std::optional<napi_value> mode = KIVO_TRY(get_field(env, object, "mode").map_err(on(kOnMode)));
  // An absent mode stays empty, which build_fs_config treats as writable, because only RwMode::Ro
  // sets read_only.
  if (mode) c.mode = KIVO_TRY(read_mode(env, *mode).map_err(on(kOnMode)));
  return c;
}

JsResult<std::optional<protocol::RepoTarget>> repo_target_from_js(
    std::optional<std::string> bookmark, std::optional<std::string> change_id, std::string_view who,
    std::string_view change_field) {
  // The core decides which combination is valid; a failure is turned into an InvalidArg with the
  // caller's field names appended.
  auto target = data::repo_target_from_options(std::move(bookmark), std::move(change_id));
  if (!target.ok()) {
    // The core's text names the fields as the core does: the caller's names follow.
    if (std::holds_alternative<data::RepoTargetError::BothGiven>(target.error().v)) {
      return err(JsError::invalid_arg(
          fmt::format("{}: {} takes a bookmark or a changeId, not both", target.error(), who)));
    }
    return err(JsError::invalid_arg(
        fmt::format("{}; {} takes 32 letters from k to z", target.error(), change_field)));
  }
  return std::move(target).value();
}

JsResult<data::FsConfig> build_fs_config(const JsKivoFileSystemConfig& config) {
  // Each name becomes one directory of the tree.
  auto org_name = one_path_component("org", config.org);
  // The core's message text becomes the InvalidArg reason unchanged.
  if (!org_name.ok()) return err(JsError::invalid_arg(std::move(org_name).error()));
  std::vector<data::RepoConfig> repos;
  repos.reserve(config.repos.size());
  // Keys view the names stored inside `config`, not inside `repo`, so they stay valid after `repo`
  // is moved into `repos`.
  std::unordered_map<std::string_view, std::size_t> index_of;  // name -> its place in `repos`
  for (std::size_t i = 0; i < config.repos.size(); ++i) {
    const JsRepoConfig& r = config.repos[i];
    auto name = one_path_component("repository name", r.name);
    if (!name.ok()) return err(JsError::invalid_arg(std::move(name).error()));
    // who reads "repos[0]", "repos[1]", … so errors point at the array entry, and the change field
    // becomes e.g. "repos[0].changeId".
    const std::string who = fmt::format("repos[{}]", i);
    data::RepoConfig repo{
        r.name, KIVO_TRY(repo_target_from_js(r.bookmark, r.change_id, who, who + ".changeId"))};
    // One name is one directory: named twice it is opened once, and only if both agree on what
    // it follows.
    const auto [at, fresh] = index_of.try_emplace(r.name, repos.size());
    if (fresh) {
      repos.push_back(std::move(repo));
    } else if (repos[at->second].target != repo.target) {
      return err(JsError::invalid_arg(fmt::format(
          "repository {} is named twice with different targets", support::debug_quoted(r.name))));
    }
  }

  // Runs only after every repository has passed, so a bad repository is reported before a bad
  // mountedRepos.
  auto mounted = mounted_repos_from(config.mounted_repos);
  if (!mounted.ok()) return err(JsError::invalid_arg(std::move(mounted).error()));

  data::OrgConfig org;
  org.name = config.org;
  org.repos = std::move(repos);
  org.api_key = config.api_key;
  // Only a present value sets mounted_repos; otherwise the OrgConfig default stays.
  if (*mounted) org.mounted_repos = data::MountedRepos{std::move(**mounted)};

  std::vector<data::OrgConfig> orgs;
  orgs.push_back(std::move(org));
  // The filesystem gets exactly one organisation, the one named by `org`.
  data::FsConfig fs = data::FsConfig::defaults().with_repos(std::move(orgs));
  // An empty mode compares unequal to Ro, so it gives a writable filesystem.
  fs.read_only = config.mode == RwMode::Ro;

  // Both cache and diskCache must be present for the disk cache to change; otherwise the setting
  // from defaults() is kept.
  if (config.cache && config.cache->disk_cache) {
    const JsDiskCacheConfig& dc = *config.cache->disk_cache;
    // Every system call would take the path only up to the NUL, and so another directory.
    if (dc.path.find('\0') != std::string::npos) {
      return err(JsError::invalid_arg(fmt::format("diskCache.path must not hold a NUL byte, got {}",
                                                  support::debug_quoted(dc.path))));
    }
    // With maxSizeBytes the cache becomes Enabled with the checked byte count; without it, Auto on
    // the same path. A value that non_negative_finite refuses gives InvalidArg with the hint
    // appended.
    if (dc.max_size_bytes) {
      auto bytes = non_negative_finite("disk_cache.max_size_bytes", *dc.max_size_bytes);
      if (!bytes.ok()) {
        return err(JsError::invalid_arg(fmt::format(
            "{}; cache.diskCache.maxSizeBytes takes a number of bytes from 0", bytes.error())));
      }
      fs.cache.disk.v = data::DiskCacheConfig::Enabled{dc.path, *bytes};
    } else {
      fs.cache.disk.v = data::DiskCacheConfig::Auto{dc.path};
    }
  }
  // User information goes first: the later refusals quote the URL. The API key goes out with
  // every call: never in clear beyond this machine.
  for (const auto& [setting, url] :
       {std::pair{"apiBaseUrl", &config.api_base_url}, std::pair{"vcsUrl", &config.vcs_url}}) {
    // An unset URL is skipped and the FsConfig default stays. The pair holds a pointer to the
    // optional, so the address comparison below tells which setting is being checked.
    if (!*url) continue;
    if (auto refusal = no_user_info(setting, **url); !refusal.ok()) {
      return err(JsError::invalid_arg(std::move(refusal).error()));
    }
    if (auto refusal = usable_endpoint(setting, **url); !refusal.ok()) {
      return err(JsError::invalid_arg(std::move(refusal).error()));
    }
    // Only the API base URL is refused for a query or fragment; vcsUrl may carry them.
    if (url == &config.api_base_url) {
      if (auto refusal = no_query_or_fragment(setting, **url); !refusal.ok()) {
        return err(JsError::invalid_arg(std::move(refusal).error()));
      }
    }
    // insecure_endpoint returns a refusal text when it has one and nothing otherwise; it runs last
    // for each URL.
    if (auto refusal = client::insecure_endpoint(**url)) {
      return err(JsError::invalid_arg(std::move(*refusal)));
    }
  }
  // The API base URL is stored after strip_v1, while vcsUrl is stored exactly as given.
  if (config.api_base_url) fs.api_base_url = strip_v1(*config.api_base_url);
  if (config.vcs_url) fs.vcs_url = *config.vcs_url;
  return fs;
}

}  // namespace kivo::addon
