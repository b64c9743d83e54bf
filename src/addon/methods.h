#pragma once
// The Promise-returning methods of KivoFileSystem, one callback each, grouped in one file per
// kind: file contents (file_methods.cc), metadata (metadata_methods.cc), directories
// (directory_methods.cc), symbolic links (link_methods.cc), moves and copies (move_methods.cc),
// changes and bookmarks (change_methods.cc). Each converts its arguments on the JavaScript thread
// and runs one path-layer or inode-layer operation on a worker (addon/call.h).

#include <node_api.h>

namespace kivo::addon {

napi_value read_text(napi_env env, napi_callback_info info);
napi_value read_bytes(napi_env env, napi_callback_info info);
napi_value write_text(napi_env env, napi_callback_info info);
napi_value write_bytes(napi_env env, napi_callback_info info);
napi_value append_text(napi_env env, napi_callback_info info);
napi_value append_bytes(napi_env env, napi_callback_info info);

napi_value stat(napi_env env, napi_callback_info info);
napi_value lstat(napi_env env, napi_callback_info info);
napi_value exists(napi_env env, napi_callback_info info);
napi_value chmod(napi_env env, napi_callback_info info);
napi_value utimes(napi_env env, napi_callback_info info);

napi_value readdir(napi_env env, napi_callback_info info);
napi_value readdir_with_file_types(napi_env env, napi_callback_info info);
napi_value mkdir(napi_env env, napi_callback_info info);
napi_value rm(napi_env env, napi_callback_info info);
napi_value link(napi_env env, napi_callback_info info);

napi_value symlink(napi_env env, napi_callback_info info);
napi_value readlink(napi_env env, napi_callback_info info);
napi_value realpath(napi_env env, napi_callback_info info);

napi_value mv(napi_env env, napi_callback_info info);
napi_value cp(napi_env env, napi_callback_info info);

napi_value current_change(napi_env env, napi_callback_info info);
napi_value list_changes(napi_env env, napi_callback_info info);
napi_value new_change(napi_env env, napi_callback_info info);
napi_value edit_change(napi_env env, napi_callback_info info);
napi_value list_bookmarks(napi_env env, napi_callback_info info);
napi_value create_bookmark(napi_env env, napi_callback_info info);
napi_value move_bookmark(napi_env env, napi_callback_info info);

}  // namespace kivo::addon
