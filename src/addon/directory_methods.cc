// readdir, readdirWithFileTypes, mkdir, rm, link: directory listings, making
// and removing directories and trees; hard links are refused.

#include <string>
#include <utility>
#include <vector>

#include "addon/call.h"
#include "addon/methods.h"

namespace kivo::addon {

using support::err;

namespace {

// One entry of readdirWithFileTypes, built on the worker.
struct JsDirent {
  std::string name;
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
};

// Builds {name, isFile, isDirectory, isSymbolicLink}. The boolean calls stop at the first failed
// status, and any such failure gives the same error.
JsResult<napi_value> dirent_to_js(napi_env env, const JsDirent& d) {
  napi_value name = KIVO_TRY(from_string(env, d.name));
  napi_value is_file = nullptr, is_dir = nullptr, is_link = nullptr;
  napi_status s = napi_get_boolean(env, d.is_file, &is_file);
  if (s == napi_ok) s = napi_get_boolean(env, d.is_directory, &is_dir);
  if (s == napi_ok) s = napi_get_boolean(env, d.is_symbolic_link, &is_link);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a JavaScript boolean"));
  const NamedValue props[] = {
      {"name", name}, {"isFile", is_file}, {"isDirectory", is_dir}, {"isSymbolicLink", is_link}};
  return object_from(env, props);
}

}  // namespace

napi_value readdir(napi_env env, napi_callback_info info) {
  // The converter list given to fs_method matches the lambda's parameters in order, here one
  // string path. The listing comes back as an array of strings through texts_to_js.
  return fs_method<to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& path) { return core_value(fs.readdir(path)); },
      texts_to_js);
}

napi_value readdir_with_file_types(napi_env env, napi_callback_info info) {
  return fs_method<to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& path) -> JsResult<std::vector<JsDirent>> {
        // Each kind sets at most one flag, and a kind other than File, Dir or Symlink gives an
        // entry with all three false. Names are moved out of the core's list.
        auto entries = fs.read_dir(path);
        if (!entries.ok()) return err(core_error(entries.error()));
        std::vector<JsDirent> out;
        out.reserve(entries->size());
        for (auto& [name, kind] : *entries) {
          out.push_back({std::move(name), kind == data::EntryKind::File,
                         kind == data::EntryKind::Dir, kind == data::EntryKind::Symlink});
        }
        return out;
      },
      array_to_js<dirent_to_js>);
}

napi_value mkdir(napi_env env, napi_callback_info info) {
  // The converters match path and recursive in order, the flag read with to_flag; no value is sent
  // back to JavaScript.
  return no_value_method<to_string, to_flag>(
      env, info, [](const core::KivoFs& fs, const std::string& path, bool recursive) {
        return fs.mkdir(path, recursive);
      });
}

napi_value rm(napi_env env, napi_callback_info info) {
  // The arguments are path, recursive and force, in that order, with both flags converted by
  // to_flag.
  return no_value_method<to_string, to_flag, to_flag>(
      env, info, [](const core::KivoFs& fs, const std::string& path, bool recursive, bool force) {
        return fs.rm(path, recursive, force);
      });
}

napi_value link(napi_env env, napi_callback_info info) {
  // Both arguments are read as strings and passed to fs.link in the same order, the existing path
  // first.
  return no_value_method<to_string, to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& existing, const std::string& new_path) {
        return fs.link(existing, new_path);
      });
}

}  // namespace kivo::addon
