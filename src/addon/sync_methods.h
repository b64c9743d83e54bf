#pragma once
// The two methods that return at once: resolvePath and getAllPaths. They only check that `this` is
// an instance and start no task.

#include <node_api.h>

namespace kivo::addon {

napi_value resolve_path(napi_env env, napi_callback_info info);
napi_value get_all_paths(napi_env env, napi_callback_info info);

}  // namespace kivo::addon
