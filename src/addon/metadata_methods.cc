// stat, lstat, exists, chmod, utimes: an inode's attributes by path, and the
// two changes of them that setattr takes (a permission; times, which are
// accepted and not stored).

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "addon/call.h"
#include "addon/methods.h"
#include "addon/value_text.h"

namespace kivo::addon {

using support::err;

namespace {

// What stat and lstat resolve with; built on the worker, turned into an object
// by stats_to_js.
struct JsStats {
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint32_t mode = 0;
  double size = 0;
  double mtime = 0;
};

JsStats stats_of(const core::InodeAttr& attr) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const std::int64_t ns = duration_cast<nanoseconds>(attr.mtime.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return JsStats{attr.kind == data::EntryKind::File,
                 attr.kind == data::EntryKind::Dir,
                 attr.kind == data::EntryKind::Symlink,
                 attr.perm,
                 static_cast<double>(attr.size),
                 epoch_millis_of(secs, static_cast<std::uint32_t>(rem))};
}

JsResult<napi_value> stats_to_js(napi_env env, JsStats& stats) {
  napi_value is_file = nullptr, is_dir = nullptr, is_link = nullptr, mode = nullptr, size = nullptr,
             mtime = nullptr;
  napi_status s = napi_get_boolean(env, stats.is_file, &is_file);
  if (s == napi_ok) s = napi_get_boolean(env, stats.is_directory, &is_dir);
  if (s == napi_ok) s = napi_get_boolean(env, stats.is_symbolic_link, &is_link);
  if (s == napi_ok) s = napi_create_uint32(env, stats.mode, &mode);
  if (s == napi_ok) s = napi_create_double(env, stats.size, &size);
  if (s == napi_ok) s = napi_create_double(env, stats.mtime, &mtime);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a stats value"));
  const NamedValue props[] = {
      {"isFile", is_file}, {"isDirectory", is_dir}, {"isSymbolicLink", is_link},
      {"mode", mode},      {"size", size},          {"mtime", mtime}};
  return object_from(env, props);
}

napi_value stat_method(napi_env env, napi_callback_info info, bool follow) {
  return fs_method<to_string>(
      env, info,
      [follow](const core::KivoFs& fs, const std::string& path) -> JsResult<JsStats> {
        auto now = fs.stat(path, follow);
        if (!now.ok()) return err(core_error(now.error()));
        return stats_of(*now);
      },
      stats_to_js);
}

}  // namespace

napi_value stat(napi_env env, napi_callback_info info) { return stat_method(env, info, true); }
napi_value lstat(napi_env env, napi_callback_info info) { return stat_method(env, info, false); }

napi_value exists(napi_env env, napi_callback_info info) {
  return fs_method<to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& path) -> JsResult<bool> {
        // Every failure, whatever its cause, reads as "does not exist".
        return fs.resolve_path(path).ok();
      },
      bool_to_js);
}

namespace {

// setattr on the inode at `path` (followed), with the permission or the times given.
JsResult<Nothing> setattr_at(const core::KivoFs& fs, const std::string& path,
                             std::optional<std::uint32_t> mode, std::optional<core::WallTime> atime,
                             std::optional<core::WallTime> mtime) {
  auto done = fs.setattr(path, mode, atime, mtime);
  if (!done.ok()) return err(core_error(done.error()));
  return Nothing{};
}

}  // namespace

napi_value chmod(napi_env env, napi_callback_info info) {
  return fs_method<to_string, to_u32>(
      env, info,
      [](const core::KivoFs& fs, const std::string& path, std::uint32_t mode) {
        return setattr_at(fs, path, mode, std::nullopt, std::nullopt);
      },
      nothing_to_js);
}

namespace {

// The system time a converted time point stands for; one beyond the clock's
// range is clamped (setattr accepts and ignores the times, so no stored value
// depends on it).
core::WallTime wall_time_of(const EpochTime& t) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr std::int64_t kMaxSecs =
      std::chrono::duration_cast<seconds>(core::WallTime::duration::max()).count() - 1;
  if (t.secs > kMaxSecs) return core::WallTime::max();
  return core::WallTime(
      std::chrono::duration_cast<core::WallTime::duration>(seconds(t.secs) + nanoseconds(t.nanos)));
}

}  // namespace

napi_value utimes(napi_env env, napi_callback_info info) {
  return fs_method<to_string, to_number, to_number>(
      env, info,
      [](const core::KivoFs& fs, const std::string& path, double atime_ms,
         double mtime_ms) -> JsResult<Nothing> {
        // The conversion's text, then the argument it was and what that takes.
        auto refused = [](std::string_view which, const std::string& text) {
          return err(JsError::invalid_arg(fmt::format(
              "{}; {} takes milliseconds since the epoch, a finite number from 0", text, which)));
        };
        auto atime = epoch_millis_to_system_time(atime_ms);
        if (!atime.ok()) return refused("atime", atime.error());
        auto mtime = epoch_millis_to_system_time(mtime_ms);
        if (!mtime.ok()) return refused("mtime", mtime.error());
        return setattr_at(fs, path, std::nullopt, wall_time_of(*atime), wall_time_of(*mtime));
      },
      nothing_to_js);
}

}  // namespace kivo::addon
