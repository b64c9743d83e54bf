// mv and cp: a move is one rename in the inode layer; a copy is made of
// whole-file reads and writes, directories made one at a time and links read
// and made again.

#include <memory>
#include <utility>

#include "addon/call.h"
#include "addon/methods.h"

namespace kivo::addon {

using support::err;
using FsPtr = std::shared_ptr<core::KivoFs>;

napi_value mv(napi_env env, napi_callback_info info) {
  return method_call<2>(
      env, info,
      [](napi_env env, const auto& args, const KivoFileSystem&) -> JsResult<Body<Nothing>> {
        auto src = to_string(env, args[0]);
        if (!src.ok()) return err(std::move(src).error());
        auto dst = to_string(env, args[1]);
        if (!dst.ok()) return err(std::move(dst).error());
        return Body<Nothing>(
            [src = std::move(*src), dst = std::move(*dst)](const FsPtr& fs) -> JsResult<Nothing> {
              auto done = fs->rename(src, dst);
              if (!done.ok()) return err(core_error(done.error()));
              return Nothing{};
            });
      },
      nothing_to_js);
}

napi_value cp(napi_env env, napi_callback_info info) {
  return method_call<3>(
      env, info,
      [](napi_env env, const auto& args, const KivoFileSystem&) -> JsResult<Body<Nothing>> {
        auto src = to_string(env, args[0]);
        if (!src.ok()) return err(std::move(src).error());
        auto dst = to_string(env, args[1]);
        if (!dst.ok()) return err(std::move(dst).error());
        auto recursive = to_opt_bool(env, args[2]);
        if (!recursive.ok()) return err(std::move(recursive).error());
        return Body<Nothing>(
            [src = std::move(*src), dst = std::move(*dst),
             recursive = recursive->value_or(false)](const FsPtr& fs) -> JsResult<Nothing> {
              auto done = fs->cp(src, dst, recursive);
              if (!done.ok()) return err(core_error(done.error()));
              return Nothing{};
            });
      },
      nothing_to_js);
}

}  // namespace kivo::addon
