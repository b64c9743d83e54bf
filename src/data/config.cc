/*
 * Supplies the data layer's configuration helpers: FsConfig defaults taken from the environment
 * and the process's ids, parsing of the bookmark or change-id option into a RepoTarget, and debug
 * renderings of each config type for logs. The debug_string overloads nest, so FsConfig renders
 * its prefetch, cache and org parts, and each of those renders its own parts, all through the
 * DebugStruct, DebugTuple and DebugList builders honouring the pretty flag. API keys render
 * redacted, so printing a whole config never shows one. RepoTargetError also gets an fmt formatter
 * with messages meant for people.
 */
#include "data/config.h"

#include <unistd.h>

#include <cstdlib>

#include "client/service_client.h"
#include "support/text.h"

namespace kivo::data {
namespace {

using support::debug_quoted;
using support::DebugList;
using support::DebugStruct;
using support::DebugTuple;

// Paths render as quoted strings.
std::string debug_path(const std::filesystem::path& p) { return debug_quoted(p.string()); }

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, bool pretty, F&& render) {
  // Wraps the callback's rendering as Some when a value is present, or gives the library's None
  // marker.
  return v ? support::debug_some(render(*v), pretty) : std::string(support::kDebugNone);
}

template <class T>
std::string debug_vec(const std::vector<T>& items, bool pretty) {
  DebugList list(pretty);
  for (const T& item : items) list.entry(debug_string(item, pretty));
  return list.finish();
}

// Renders the parse error's variant by name; WrongLength is whatever remains after the first two
// checks.
std::string debug_parse_error(const protocol::ChangeIdParseError& e, bool pretty) {
  using E = protocol::ChangeIdParseError;
  if (auto* hex = std::get_if<E::InvalidHex>(&e.kind)) {
    return DebugTuple("InvalidHex", pretty).field(debug_quoted(hex->message)).finish();
  }
  if (auto* ch = std::get_if<E::InvalidCharacter>(&e.kind)) {
    // The bad character renders as its numeric code rather than as the character.
    return DebugTuple("InvalidCharacter", pretty)
        .field(std::to_string(static_cast<std::uint32_t>(ch->character)))
        .finish();
  }
  const auto& len = std::get<E::WrongLength>(e.kind);
  return DebugStruct("WrongLength", pretty)
      .field("expected", std::to_string(len.expected))
      .field("got", std::to_string(len.got))
      .finish();
}

}  // namespace

// An absent mounted_repos set means no restriction, so every name counts as mounted.
bool MountedRepos::contains(const std::optional<MountedRepos>& repos, std::string_view name) {
  return !repos || repos->names.find(name) != repos->names.end();
}

std::filesystem::path temp_dir() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : "/tmp";
}

FsConfig FsConfig::defaults() {
  FsConfig c;
  // The WAL directory lies under the temp dir, e.g. /tmp/kivofs-wal when TMPDIR is unset.
  c.wal_dir = temp_dir() / "kivofs-wal";
  c.api_base_url = std::string(client::kDefaultApiBaseUrl);
  c.vcs_url = std::string(client::kDefaultVcsUrl);
  // uid and gid default to the calling process's real ids.
  c.uid = ::getuid();
  c.gid = ::getgid();
  return c;
}

// Rvalue-qualified so it chains on a temporary, as in FsConfig::defaults().with_repos(orgs),
// moving the config rather than copying it.
FsConfig FsConfig::with_repos(std::vector<OrgConfig> new_orgs) && {
  orgs = std::move(new_orgs);
  return std::move(*this);
}

support::Result<std::optional<protocol::RepoTarget>, RepoTargetError> repo_target_from_options(
    std::optional<std::string> bookmark, std::optional<std::string> change_id) {
  // Giving both options is an error; giving neither yields no target rather than an error.
  if (bookmark && change_id) return support::err(RepoTargetError{RepoTargetError::BothGiven{}});
  if (bookmark) return std::optional(protocol::RepoTarget::bookmark(std::move(*bookmark)));
  if (!change_id) return std::optional<protocol::RepoTarget>();
  // The change id is parsed as reverse hex; on failure both the original input and the parse error
  // are kept for the message.
  auto parsed = protocol::ChangeId::from_reverse_hex(*change_id);
  if (!parsed.ok()) {
    return support::err(RepoTargetError{
        RepoTargetError::InvalidChangeId{std::move(*change_id), std::move(parsed).error()}});
  }
  return std::optional(protocol::RepoTarget::change(parsed.value()));
}

// The key is never rendered, whatever the pretty flag says.
std::string debug_string(const ApiKey&, bool) { return "ApiKey(<redacted>)"; }

std::string debug_string(const PrefetchConfig& c, bool pretty) {
  return DebugStruct("PrefetchConfig", pretty)
      .field("max_depth",
             debug_optional(c.max_depth, pretty, [](std::uint64_t d) { return std::to_string(d); }))
      .field("concurrency", std::to_string(c.concurrency))
      .field("fill_ratio", support::debug_float(c.fill_ratio))
      .field("enabled", c.enabled ? "true" : "false")
      .finish();
}

std::string debug_string(const CacheMemoryConfig& c, bool pretty) {
  // The unit variants render as bare names; only Fixed carries its byte count.
  if (std::holds_alternative<CacheMemoryConfig::Disabled>(c.v)) return "Disabled";
  if (std::holds_alternative<CacheMemoryConfig::Auto>(c.v)) return "Auto";
  return DebugTuple("Fixed", pretty)
      .field(std::to_string(std::get<CacheMemoryConfig::Fixed>(c.v).bytes))
      .finish();
}

std::string debug_string(const DiskCacheConfig& c, bool pretty) {
  if (auto* a = std::get_if<DiskCacheConfig::Auto>(&c.v)) {
    return DebugStruct("Auto", pretty).field("path", debug_path(a->path)).finish();
  }
  if (auto* e = std::get_if<DiskCacheConfig::Enabled>(&c.v)) {
    return DebugStruct("Enabled", pretty)
        .field("path", debug_path(e->path))
        .field("max_size_bytes", std::to_string(e->max_size_bytes))
        .finish();
  }
  // Anything that is neither Auto nor Enabled renders as Disabled.
  return "Disabled";
}

std::string debug_string(const CacheConfig& c, bool pretty) {
  return DebugStruct("CacheConfig", pretty)
      .field("memory", debug_string(c.memory, pretty))
      .field("disk", debug_string(c.disk, pretty))
      .finish();
}

std::string debug_string(const MountedRepos& m, bool pretty) {
  support::DebugList set(pretty);
  for (const std::string& name : m.names) set.entry(debug_quoted(name));
  return DebugTuple("MountedRepos", pretty).field(set.finish()).finish();
}

std::string debug_string(const RepoConfig& c, bool pretty) {
  return DebugStruct("RepoConfig", pretty)
      .field("name", debug_quoted(c.name))
      .field("target", debug_optional(c.target, pretty,
                                      [&](const protocol::RepoTarget& t) {
                                        return protocol::debug_string(t, pretty);
                                      }))
      .finish();
}

std::string debug_string(const OrgConfig& c, bool pretty) {
  return DebugStruct("OrgConfig", pretty)
      .field("name", debug_quoted(c.name))
      .field("repos", debug_vec(c.repos, pretty))
      .field("api_key", debug_string(c.api_key, pretty))
      .field("mounted_repos",
             debug_optional(c.mounted_repos, pretty,
                            [&](const MountedRepos& m) { return debug_string(m, pretty); }))
      .finish();
}

std::string debug_string(const FsConfig& c, bool pretty) {
  return DebugStruct("FsConfig", pretty)
      .field("prefetch", debug_string(c.prefetch, pretty))
      .field("cache", debug_string(c.cache, pretty))
      .field("orgs", debug_vec(c.orgs, pretty))
      .field("wal_dir", debug_path(c.wal_dir))
      .field("wal_flush_idle", support::debug_duration(c.wal_flush_idle))
      .field("wal_flush_max_age", support::debug_duration(c.wal_flush_max_age))
      .field("wal_sweep_interval", support::debug_duration(c.wal_sweep_interval))
      .field("wal_initial_size", std::to_string(c.wal_initial_size))
      .field("api_base_url", debug_quoted(c.api_base_url))
      .field("vcs_url", debug_quoted(c.vcs_url))
      .field("uid", std::to_string(c.uid))
      .field("gid", std::to_string(c.gid))
      .field("read_only", c.read_only ? "true" : "false")
      .finish();
}

std::string debug_string(const RepoTargetError& e, bool pretty) {
  if (std::holds_alternative<RepoTargetError::BothGiven>(e.v)) return "BothGiven";
  // Any error that is not BothGiven is an InvalidChangeId.
  const auto& inv = std::get<RepoTargetError::InvalidChangeId>(e.v);
  return DebugStruct("InvalidChangeId", pretty)
      .field("input", debug_quoted(inv.input))
      .field("error", debug_parse_error(inv.error, pretty))
      .finish();
}

}  // namespace kivo::data

auto fmt::formatter<kivo::data::RepoTargetError>::format(const kivo::data::RepoTargetError& e,
                                                         fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using kivo::data::RepoTargetError;
  // These are user-facing messages, unlike debug_string's structural form; the invalid case quotes
  // the input and appends the parse error's own formatting.
  if (std::holds_alternative<RepoTargetError::BothGiven>(e.v)) {
    return fmt::format_to(ctx.out(), "bookmark and change_id are mutually exclusive");
  }
  const auto& inv = std::get<RepoTargetError::InvalidChangeId>(e.v);
  return fmt::format_to(ctx.out(), "invalid reverse-hex change ID '{}': {}", inv.input, inv.error);
}
