#include "addon/kivo_file_system.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "addon/args.h"
#include "addon/config.h"
#include "addon/teardown.h"

namespace kivo::addon {

namespace trace = support::trace;
using support::err;

namespace {

// Marks the objects this module wrapped, so that unwrap never takes another module's pointer.
constexpr napi_type_tag kInstanceTag = {0x6b69766f2d667321ULL, 0x4b69766f46734f62ULL};

// Instance numbers: 1, 2, 3, ... in construction order, never reused.
std::atomic<std::uint64_t> g_next_instance_id{1};

void finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  // Adopts the instance that construct() handed to napi_wrap.
  std::unique_ptr<KivoFileSystem> instance(static_cast<KivoFileSystem*>(data));
}

// The core, built on the add-on runtime while the JavaScript thread waits. The build needs no
// JavaScript: a join that runs it inline on this thread is fine.
JsResult<std::shared_ptr<core::KivoFs>> build_core(const JsKivoFileSystemConfig& config,
                                                   const trace::Span& span) {
  data::FsConfig fs_config = KIVO_TRY(build_fs_config(config));
  auto joined = addon_runtime()
                    .spawn_in(span,
                              [c = std::move(fs_config)]() mutable {
                                return core::KivoFs::create(std::move(c));
                              })
                    .join();
  if (!joined.ok()) return err(JsError::generic("Panic in async function"));
  auto fs = std::move(joined).value();
  if (!fs.ok()) return err(JsError::generic(fmt::format("{}", fs.error())));
  return std::move(fs).value();
}

JsResult<napi_value> construct_impl(napi_env env, napi_callback_info info) {
  const CallInfo<2> call = KIVO_TRY(get_call_info<2>(env, info));
  const napi_value this_arg = call.this_arg;

  const JsKivoFileSystemConfig config = KIVO_TRY(read_config(env, call.args[0]));
  const bool no_callback = KIVO_TRY(is_nullish(env, call.args[1]));

  install_log_subscriber();
  LogRegistration log;
  log.instance_id = g_next_instance_id.fetch_add(1);
  if (!no_callback) {
    log.span = trace::Span::create(trace::Level::Info, "kivo_napi::telemetry", "kivo_fs",
                                   {trace::field("kivo_instance_id", log.instance_id)},
                                   trace::Parent::none());
    const std::optional<std::string> none;
    trace::Level min = min_level_from(config.telemetry ? config.telemetry->log_level : none);
    // A failure returns here, and the span closes.
    LogCallbackRegistry::insert(log.instance_id, min, KIVO_TRY(create_log_tsfn(env, call.args[1])));
  }

  auto fs = build_core(config, log.span);
  if (!fs.ok()) {
    LogCallbackRegistry::unregister(std::move(log));
    return err(std::move(fs).error());
  }
  track_live(env, log.instance_id, *fs);
  auto instance =
      std::make_unique<KivoFileSystem>(std::move(log), config.org, std::move(fs).value());
  napi_status s = napi_wrap(env, this_arg, instance.get(), finalize, nullptr, nullptr);
  if (s != napi_ok) {
    // The instance is released here: its core goes to the teardown, its registration ends.
    return err(JsError::from_status(s, "Failed to initialize class `KivoFileSystem`"));
  }
  napi_type_tag_object(env, this_arg, &kInstanceTag);
  instance.release();  // owned by the JavaScript object from now on; finalize() adopts it
  return this_arg;
}

}  // namespace

support::Runtime& addon_runtime() {
  // Created on first use and never destroyed: no static destructor joins its workers.
  static support::Runtime* const runtime = std::make_unique<support::Runtime>().release();
  return *runtime;
}

support::Runtime& registration_runtime() {
  static support::Runtime* const runtime = std::make_unique<support::Runtime>().release();
  return *runtime;
}

trace::Level min_level_from(const std::optional<std::string>& log_level) {
  if (log_level == "debug") return trace::Level::Debug;
  if (log_level == "info") return trace::Level::Info;
  if (log_level == "error") return trace::Level::Error;
  return trace::Level::Warn;
}

KivoFileSystem::KivoFileSystem(LogRegistration log, std::string org,
                               std::shared_ptr<core::KivoFs> fs)
    : log_(std::move(log)), org_(std::move(org)), fs_(std::move(fs)) {}

KivoFileSystem::~KivoFileSystem() {
  const std::uint64_t id = log_.instance_id;
  release_core(id, std::move(fs_), std::move(log_));
  org_.clear();
}

napi_value KivoFileSystem::construct(napi_env env, napi_callback_info info) {
  // Called as a plain function, `this` is not an object of the class: nothing would be wrapped
  // and the caller would get back an object without methods.
  napi_value new_target = nullptr;
  if (napi_get_new_target(env, info, &new_target) == napi_ok && new_target == nullptr) {
    const JsError e =
        JsError::invalid_arg("Class constructor KivoFileSystem cannot be invoked without 'new'");
    napi_value code = nullptr;
    napi_value message = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, status_name(e.status).data(), status_name(e.status).size(),
                                &code) == napi_ok &&
        napi_create_string_utf8(env, e.reason.data(), e.reason.size(), &message) == napi_ok &&
        napi_create_type_error(env, code, message, &error) == napi_ok) {
      napi_throw(env, error);
    }
    return nullptr;
  }
  auto out = construct_impl(env, info);
  if (!out.ok()) {
    throw_js_error(env, out.error());
    return nullptr;
  }
  return *out;
}

JsResult<KivoFileSystem*> KivoFileSystem::unwrap(napi_env env, napi_value this_arg) {
  bool tagged = false;
  napi_status s = napi_check_object_type_tag(env, this_arg, &kInstanceTag, &tagged);
  if (s == napi_ok && !tagged) s = napi_invalid_arg;
  void* data = nullptr;
  if (s == napi_ok) s = napi_unwrap(env, this_arg, &data);
  if (s != napi_ok || data == nullptr) {
    return err(JsError::from_status(
        s == napi_ok ? napi_invalid_arg : s,
        "Failed to unwrap exclusive reference of `KivoFileSystem` type from napi value"));
  }
  return static_cast<KivoFileSystem*>(data);
}

}  // namespace kivo::addon
