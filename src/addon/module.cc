// Registration of the kivo Node-API module: the class KivoFileSystem with its constructor and 30
// methods, and the object RwMode.
#include <node_api.h>

#include <array>
#include <string>

#include "addon/call.h"
#include "addon/js_error.h"
#include "addon/kivo_file_system.h"
#include "addon/methods.h"
#include "addon/sync_methods.h"
#include "addon/teardown.h"
#include "backtrace/crash_handler.h"

namespace kivo::addon {
namespace {

// Load-time initialiser, run when the library is loaded: the crash handler is installed once per
// process, before Node calls the registration below. The class table and RwMode need no
// initialiser of their own: they are constant data read by the registration.
[[maybe_unused]] const bool crash_handler_ctor = (kivo::backtrace::install(), true);

constexpr char kAppendBytes[] = "appendBytes";
constexpr char kAppendText[] = "appendText";
constexpr char kChmod[] = "chmod";
constexpr char kCp[] = "cp";
constexpr char kCreateBookmark[] = "createBookmark";
constexpr char kCurrentChange[] = "currentChange";
constexpr char kEditChange[] = "editChange";
constexpr char kExists[] = "exists";
constexpr char kLink[] = "link";
constexpr char kListBookmarks[] = "listBookmarks";
constexpr char kListChanges[] = "listChanges";
constexpr char kLstat[] = "lstat";
constexpr char kMkdir[] = "mkdir";
constexpr char kMoveBookmark[] = "moveBookmark";
constexpr char kMv[] = "mv";
constexpr char kNewChange[] = "newChange";
constexpr char kReadBytes[] = "readBytes";
constexpr char kReadText[] = "readText";
constexpr char kReaddir[] = "readdir";
constexpr char kReaddirWithFileTypes[] = "readdirWithFileTypes";
constexpr char kReadlink[] = "readlink";
constexpr char kRealpath[] = "realpath";
constexpr char kRm[] = "rm";
constexpr char kStat[] = "stat";
constexpr char kSymlink[] = "symlink";
constexpr char kUtimes[] = "utimes";
constexpr char kWriteBytes[] = "writeBytes";
constexpr char kWriteText[] = "writeText";

struct Member {
  const char* name;
  napi_callback callback;
};

// The prototype's 30 methods in bytewise order of their names (the constructor's sorted place is
// between chmod and cp).
constexpr std::array<Member, 30> kMethods = {{
    {kAppendBytes, append_bytes},
    {kAppendText, append_text},
    {kChmod, chmod},
    {kCp, cp},
    {kCreateBookmark, create_bookmark},
    {kCurrentChange, current_change},
    {kEditChange, edit_change},
    {kExists, exists},
    {"getAllPaths", get_all_paths},
    {kLink, link},
    {kListBookmarks, list_bookmarks},
    {kListChanges, list_changes},
    {kLstat, lstat},
    {kMkdir, mkdir},
    {kMoveBookmark, move_bookmark},
    {kMv, mv},
    {kNewChange, new_change},
    {kReadBytes, read_bytes},
    {kReadText, read_text},
    {kReaddir, readdir},
    {kReaddirWithFileTypes, readdir_with_file_types},
    {kReadlink, readlink},
    {kRealpath, realpath},
    {"resolvePath", resolve_path},
    {kRm, rm},
    {kStat, stat},
    {kSymlink, symlink},
    {kUtimes, utimes},
    {kWriteBytes, write_bytes},
    {kWriteText, write_text},
}};

// The methods go on the prototype as plain functions (not through the class definition, whose
// receiver check would refuse a foreign `this` before the callback could report it).
JsResult<napi_value> define_class(napi_env env) {
  napi_value cls = nullptr;
  napi_status s = napi_define_class(env, "KivoFileSystem", NAPI_AUTO_LENGTH,
                                    KivoFileSystem::construct, nullptr, 0, nullptr, &cls);
  if (s != napi_ok) {
    return support::err(JsError::from_status(s, "Failed to define class `KivoFileSystem`"));
  }
  napi_value prototype = nullptr;
  s = napi_get_named_property(env, cls, "prototype", &prototype);
  if (s != napi_ok) {
    return support::err(JsError::from_status(s, "Failed to get the class prototype"));
  }
  constexpr auto kAttrs =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  // Each method carries its name, so that a panic in its body can say which method it was.
  std::array<napi_property_descriptor, kMethods.size()> props{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    char* name = const_cast<char*>(kMethods[i].name);
    props[i] = {name, nullptr, kMethods[i].callback, nullptr, nullptr, nullptr, kAttrs, name};
  }
  s = napi_define_properties(env, prototype, props.size(), props.data());
  if (s != napi_ok) {
    return support::err(
        JsError::from_status(s, "Failed to define the methods of `KivoFileSystem`"));
  }
  return cls;
}

JsResult<napi_value> rw_mode_object(napi_env env) {
  napi_value ro = KIVO_TRY(from_string(env, "ro"));
  napi_value rw = KIVO_TRY(from_string(env, "rw"));
  napi_value object = nullptr;
  napi_status s = napi_create_object(env, &object);
  if (s != napi_ok) return support::err(JsError::from_status(s, "Failed to create object"));
  const napi_property_descriptor props[] = {
      {"Ro", nullptr, nullptr, nullptr, nullptr, ro, napi_default, nullptr},
      {"Rw", nullptr, nullptr, nullptr, nullptr, rw, napi_default, nullptr},
  };
  s = napi_define_properties(env, object, 2, props);
  if (s != napi_ok) return support::err(JsError::from_status(s, "Failed to define properties"));
  return object;
}

napi_value init(napi_env env, napi_value exports) {
  auto fail = [env](std::string what, const JsError& e) -> napi_value {
    napi_throw_error(env, nullptr, (what + ": " + e.reason).c_str());
    return nullptr;
  };
  auto rw_mode = rw_mode_object(env);
  if (!rw_mode.ok()) return fail("Failed to register export `RwMode`", rw_mode.error());
  if (napi_set_named_property(env, exports, "RwMode", *rw_mode) != napi_ok) {
    return fail("Failed to register export `RwMode`", JsError::generic("set failed"));
  }
  auto cls = define_class(env);
  if (!cls.ok()) return fail("Failed to register class `KivoFileSystem`", cls.error());
  if (napi_set_named_property(env, exports, "KivoFileSystem", *cls) != napi_ok) {
    return fail("Failed to register class `KivoFileSystem`", JsError::generic("set failed"));
  }
  (void)registration_runtime();
  // Keyed by this load's napi_env: a second load in the same environment (process.dlopen, a
  // cleared require cache) would otherwise add the same hook twice, which Node.js aborts on.
  napi_add_env_cleanup_hook(env, on_env_cleanup, env);
  // After the hook: Node.js finalises the channel before the hook runs (hooks go in reverse order).
  open_warning_channel(env);
  install_exit_hook();
  return exports;
}

}  // namespace
}  // namespace kivo::addon

NAPI_MODULE_INIT() { return kivo::addon::init(env, exports); }
