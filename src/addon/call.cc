#include "addon/call.h"

#include <fmt/format.h>

namespace kivo::addon {

using support::err;

JsResult<napi_value> nothing_to_js(napi_env env, Nothing&) {
  napi_value out = nullptr;
  napi_status s = napi_get_undefined(env, &out);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to get undefined"));
  return out;
}

JsResult<napi_value> bool_to_js(napi_env env, bool& value) {
  napi_value out = nullptr;
  napi_status s = napi_get_boolean(env, value, &out);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a JavaScript boolean"));
  return out;
}

JsResult<napi_value> text_to_js(napi_env env, std::string& value) {
  return from_string(env, value);
}

JsResult<napi_value> texts_to_js(napi_env env, std::vector<std::string>& values) {
  napi_value array = nullptr;
  napi_status s = napi_create_array_with_length(env, values.size(), &array);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a JavaScript array"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto item = from_string(env, values[i]);
    if (!item.ok()) return item;
    s = napi_set_element(env, array, static_cast<std::uint32_t>(i), *item);
    if (s != napi_ok) return err(JsError::from_status(s, "Failed to set an array element"));
  }
  return array;
}

JsResult<napi_value> object_from(napi_env env, std::span<const NamedValue> props) {
  napi_value object = nullptr;
  napi_status s = napi_create_object(env, &object);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create object"));
  constexpr auto kAttrs =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  std::vector<napi_property_descriptor> descs;
  descs.reserve(props.size());
  for (const NamedValue& p : props) {
    descs.push_back({p.name, nullptr, nullptr, nullptr, nullptr, p.value, kAttrs, nullptr});
  }
  s = napi_define_properties(env, object, descs.size(), descs.data());
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to define properties"));
  return object;
}

namespace detail {

void release_this_ref(napi_env env, napi_ref ref) {
  std::uint32_t count = 0;
  if (napi_reference_unref(env, ref, &count) != napi_ok ||
      napi_delete_reference(env, ref) != napi_ok) {
    napi_fatal_error(nullptr, 0, "failed to delete napi ref", NAPI_AUTO_LENGTH);
  }
}

JsResult<napi_threadsafe_function> create_settle_tsfn(napi_env env, void* context,
                                                      napi_finalize finalize,
                                                      napi_threadsafe_function_call_js settle) {
  napi_value name = nullptr;
  napi_status s = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name);
  if (s != napi_ok) {
    return err(JsError::from_status(s, "Failed to create the async resource name of the Promise"));
  }
  napi_threadsafe_function tsfn = nullptr;
  s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, context, finalize, context,
                                      settle, &tsfn);
  if (s != napi_ok) {
    return err(JsError::from_status(s, "Failed to create the threadsafe function of the Promise"));
  }
  return tsfn;
}

void settle_deferred(napi_env env, napi_deferred deferred, napi_threadsafe_function tsfn,
                     JsResult<napi_value> value) {
  napi_status s = napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  if (s != napi_ok && value.ok()) {
    value = err(JsError::from_status(s, "Failed to release the threadsafe function"));
  }
  if (value.ok()) {
    s = napi_resolve_deferred(env, deferred, *value);
    if (s == napi_ok) return;
    value = err(JsError::from_status(s, "Resolve deferred value failed"));
  }
  napi_value error = to_js_error(env, value.error());
  if (error == nullptr) napi_get_undefined(env, &error);
  napi_reject_deferred(env, deferred, error);
}

}  // namespace detail

}  // namespace kivo::addon
