/*
 * Implements resolvePath and getAllPaths, which run on the JavaScript thread and return their
 * values directly. Each body returns a JsResult after first requiring that `this` unwraps to an
 * instance. finish throws a failure as a JavaScript exception. resolvePath joins a path onto a
 * base and normalises the result. getAllPaths returns an empty array.
 */
#include "addon/sync_methods.h"

#include <fmt/format.h>

#include <string>

#include "addon/args.h"
#include "addon/js_error.h"
#include "addon/kivo_file_system.h"
#include "core/kivo_fs.h"

namespace kivo::addon {

using support::err;

namespace {

JsResult<napi_value> resolve_path_impl(napi_env env, napi_callback_info info) {
  const CallInfo<2> call = KIVO_TRY(get_call_info<2>(env, info));
  (void)KIVO_TRY(KivoFileSystem::unwrap(env, call.this_arg));  // `this` must be an instance
  std::string base = KIVO_TRY(to_string(env, call.args[0]));
  std::string path = KIVO_TRY(to_string(env, call.args[1]));

  std::string joined;
  // An absolute path ignores the base. Otherwise exactly one slash joins the two: base "/a" or
  // "/a/" with path "b" both give "/a/b".
  if (!path.empty() && path.front() == '/') {
    joined = std::move(path);
  } else {
    joined = std::move(base);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += path;
  }
  auto components = core::normalize_path(joined);
  // A normalisation failure becomes a generic error carrying the formatted core error.
  if (!components.ok()) return err(JsError::generic(fmt::format("{}", components.error())));
  // A path with no components left, such as "/", resolves to "/".
  if (components->empty()) return from_string(env, "/");
  std::string out;
  for (const std::string& c : *components) {
    out += '/';
    out += c;
  }
  return from_string(env, out);
}

JsResult<napi_value> get_all_paths_impl(napi_env env, napi_callback_info info) {
  const CallInfo<0> call = KIVO_TRY(get_call_info<0>(env, info));
  (void)KIVO_TRY(KivoFileSystem::unwrap(env, call.this_arg));  // `this` must be an instance
  napi_value array = nullptr;
  // No paths are gathered: the result has length 0 whatever the instance holds.
  napi_status s = napi_create_array_with_length(env, 0, &array);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a JavaScript array"));
  return array;
}

// After the exception is thrown, the null return tells Node-API the callback returned no value.
napi_value finish(napi_env env, JsResult<napi_value> out) {
  if (out.ok()) return *out;
  throw_js_error(env, out.error());
  return nullptr;
}

}  // namespace

napi_value resolve_path(napi_env env, napi_callback_info info) {
  return finish(env, resolve_path_impl(env, info));
}

napi_value get_all_paths(napi_env env, napi_callback_info info) {
  return finish(env, get_all_paths_impl(env, info));
}

}  // namespace kivo::addon
