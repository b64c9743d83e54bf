// mv and cp: a move is one rename in the inode layer; a copy is made of
// whole-file reads and writes, directories made one at a time and links read
// and made again.

#include <string>

#include "addon/call.h"
#include "addon/methods.h"

namespace kivo::addon {

napi_value mv(napi_env env, napi_callback_info info) {
  return no_value_method<to_string, to_string>(
      env, info, [](const core::KivoFs& fs, const std::string& src, const std::string& dst) {
        return fs.rename(src, dst);
      });
}

napi_value cp(napi_env env, napi_callback_info info) {
  return no_value_method<to_string, to_string, to_flag>(
      env, info,
      [](const core::KivoFs& fs, const std::string& src, const std::string& dst, bool recursive) {
        return fs.cp(src, dst, recursive);
      });
}

}  // namespace kivo::addon
