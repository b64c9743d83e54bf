#pragma once
// The error value of the add-on.
//
// Every failure on its way to JavaScript is a JsError: a Node-API status and a reason. It becomes
// an `Error` whose message is the reason and whose `code` is the status's name. Everything here
// runs on the JavaScript thread, except status_name and the JsError constructors.

#include <node_api.h>

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace kivo::addon
