/*
 * Turns add-on failures into JavaScript errors. from_status clamps a Node-API status to a known
 * code, status_name gives the name used as the Error's `code`, and to_js_error and throw_js_error
 * build and throw that Error.
 */
#include "addon/js_error.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace kivo::addon {

namespace {

// Entry n is the name of status n, so the order must match the Node-API status enumeration.
constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

JsError JsError::from_status(napi_status status, std::string reason) {
  std::int32_t code = static_cast<std::int32_t>(status);
  // Ok (0) is not a failure, so it becomes kStatusUnknown, as does any code past the table.
  if (code < 1 || code > 22) code = kStatusUnknown;
  return JsError{code, std::move(reason)};
}

std::string_view status_name(std::int32_t status) {
  if (status >= 0 && status < static_cast<std::int32_t>(kStatusNames.size())) {
    return kStatusNames[static_cast<std::size_t>(status)];
  }
  return "Unknown";
}

napi_value to_js_error(napi_env env, const JsError& error) {
  std::string_view name = status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value out = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &out) != napi_ok) {
    return nullptr;
  }
  return out;
}

void throw_js_error(napi_env env, const JsError& error) {
  if (error.status == kStatusPendingException) return;
  bool pending = false;
  // An exception raised in the meantime is cleared and thrown again, so that exception, not
  // `error`, reaches the caller.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  if (napi_value js = to_js_error(env, error)) napi_throw(env, js);
}

}  // namespace kivo::addon
