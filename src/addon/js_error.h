#pragma once
// The error value of the add-on and the conversions of JavaScript arguments.
//
// Every failure on its way to JavaScript is a JsError: a Node-API status and a reason. It becomes
// an `Error` whose message is the reason and whose `code` is the status's name. Everything here
// runs on the JavaScript thread, except status_name and the JsError constructors.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kivo::addon {

// The statuses the add-on itself reports.
inline constexpr std::int32_t kStatusInvalidArg = napi_invalid_arg;              // 1
inline constexpr std::int32_t kStatusGenericFailure = napi_generic_failure;      // 9
inline constexpr std::int32_t kStatusPendingException = napi_pending_exception;  // 10
inline constexpr std::int32_t kStatusUnknown = 1024;

struct JsError {
  std::int32_t status = kStatusGenericFailure;
  std::string reason;

  // A status read from a Node-API call: 1 to 22 keep their code, anything else becomes 1024.
  static JsError from_status(napi_status status, std::string reason);
  static JsError invalid_arg(std::string reason) { return {kStatusInvalidArg, std::move(reason)}; }
  static JsError generic(std::string reason) { return {kStatusGenericFailure, std::move(reason)}; }
};

template <class T>
using JsResult = support::Result<T, JsError>;

// "Ok", "InvalidArg", ... "NoExternalBuffersAllowed"; "Unknown" for every other code.
std::string_view status_name(std::int32_t status);

// The JavaScript `Error` for `error` (message = reason, code = status name). Returns nullptr only
// when Node-API cannot create it (then an exception is pending).
napi_value to_js_error(napi_env env, const JsError& error);

// Throws `error` synchronously: a pending JavaScript exception wins over it (and a status of
// PendingException adds nothing of its own).
void throw_js_error(napi_env env, const JsError& error);

// The arguments and `this` of a callback; missing arguments are `undefined`.
template <std::size_t N>
struct CallInfo {
  napi_value this_arg = nullptr;
  std::array<napi_value, N> args{};
};

// napi_get_cb_info for exactly N arguments. Failure: "Failed to initialize napi function call.".
template <std::size_t N>
JsResult<CallInfo<N>> get_call_info(napi_env env, napi_callback_info info) {
  CallInfo<N> out;
  std::size_t argc = N;
  napi_status s = napi_get_cb_info(env, info, &argc, N == 0 ? nullptr : out.args.data(),
                                   &out.this_arg, nullptr);
  if (s != napi_ok) {
    return support::err(JsError::from_status(s, "Failed to initialize napi function call."));
  }
  return out;
}

// The name of a JavaScript value's type ("undefined", "null", "string", ...), for messages.
std::string_view type_name(napi_env env, napi_value value);
// Whether `value` is `undefined` or `null`; a failing type query is an error.
JsResult<bool> is_nullish(napi_env env, napi_value value);

JsResult<std::string> to_string(napi_env env, napi_value value);
JsResult<std::optional<std::string>> to_opt_string(napi_env env, napi_value value);
// An absent optional boolean is given as std::nullopt; callers read it as false.
JsResult<std::optional<bool>> to_opt_bool(napi_env env, napi_value value);
JsResult<double> to_number(napi_env env, napi_value value);
JsResult<std::optional<double>> to_opt_number(napi_env env, napi_value value);
// JavaScript's ToUint32: fraction dropped, modulo 2^32, NaN and infinities give 0.
JsResult<std::uint32_t> to_u32(napi_env env, napi_value value);
// A Buffer's bytes, copied on the JavaScript thread while a reference holds the Buffer, so no
// worker ever reads JavaScript memory.
JsResult<std::vector<std::uint8_t>> to_buffer_copy(napi_env env, napi_value value);

// Creates a JavaScript string from UTF-8.
JsResult<napi_value> from_string(napi_env env, std::string_view text);
// from_string of a text known to hold only ASCII: the string is made by a plain copy, with no
// UTF-8 decoding.
JsResult<napi_value> from_ascii(napi_env env, std::string_view text);

}  // namespace kivo::addon
