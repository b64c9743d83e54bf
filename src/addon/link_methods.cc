// symlink, readlink, realpath: making, reading and resolving symbolic links.

#include <string>

#include "addon/call.h"
#include "addon/methods.h"
#include "support/text.h"

namespace kivo::addon {

using support::err;

namespace {

// readlink and realpath: one path in, one path text out.
template <class Op>
napi_value path_to_text(napi_env env, napi_callback_info info, Op op) {
  // The single path argument is converted to a string first. The lambda then runs the core
  // operation, and text_to_js turns its text into the JavaScript result.
  return fs_method<to_string>(
      env, info,
      [op](const core::KivoFs& fs, const std::string& path) -> JsResult<std::string> {
        auto text = op(fs, path);
        // A core failure becomes the JavaScript error made by core_error, and no text is produced.
        if (!text.ok()) return err(core_error(text.error()));
        // The core's text goes through support::utf8_lossy before it reaches text_to_js.
        return support::utf8_lossy(*text);
      },
      text_to_js);
}

}  // namespace

napi_value symlink(napi_env env, napi_callback_info info) {
  // The arguments are the link's target first, then the path where the link is made. The Promise
  // resolves with no value.
  return no_value_method<to_string, to_string>(
      env, info, [](const core::KivoFs& fs, const std::string& target, const std::string& path) {
        return fs.symlink(target, path);
      });
}

napi_value readlink(napi_env env, napi_callback_info info) {
  return path_to_text(env, info,
                      [](const core::KivoFs& fs, const std::string& p) { return fs.readlink(p); });
}

napi_value realpath(napi_env env, napi_callback_info info) {
  return path_to_text(env, info,
                      [](const core::KivoFs& fs, const std::string& p) { return fs.realpath(p); });
}

}  // namespace kivo::addon
