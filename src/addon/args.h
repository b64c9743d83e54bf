#pragma once
// The conversions of JavaScript arguments into native values, each failure with its exact text,
// and the native string made back into JavaScript. JavaScript thread only.
//
// A method reads its arguments in order and stops at the first that fails:
//
//   std::string path = KIVO_TRY(to_string(env, args[0]));
//   const bool recursive = KIVO_TRY(to_flag(env, args[1]));

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "addon/js_error.h"
#include "support/result.h"

namespace kivo::addon {

// The arguments and `this` of a callback; missing arguments are `undefined`. `data` is what the
// callback was registered with (a method's name; null for the constructor).
template <std::size_t N>
struct CallInfo {
  napi_value this_arg = nullptr;
  std::array<napi_value, N> args{};
  void* data = nullptr;
};

// napi_get_cb_info for exactly N arguments. Failure: "Failed to initialize napi function call.".
template <std::size_t N>
JsResult<CallInfo<N>> get_call_info(napi_env env, napi_callback_info info) {
  CallInfo<N> out;
  std::size_t argc = N;
  napi_status s = napi_get_cb_info(env, info, &argc, N == 0 ? nullptr : out.args.data(),
                                   &out.this_arg, &out.data);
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
// An optional boolean flag: undefined and null read as false.
JsResult<bool> to_flag(napi_env env, napi_value value);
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

// What the conversion `Conv` (one of the above) gives.
template <auto Conv>
using ArgOf = typename std::invoke_result_t<decltype(Conv), napi_env, napi_value>::value_type;

namespace detail {

template <auto Conv, std::size_t I, class Args, class Values>
bool read_arg(napi_env env, const Args& args, Values& values, std::optional<JsError>& failed) {
  auto value = Conv(env, args[I]);
  if (!value.ok()) {
    failed = std::move(value).error();
    return false;
  }
  std::get<I>(values) = std::move(value).value();
  return true;
}

template <auto... Convs, class Args, std::size_t... I>
JsResult<std::tuple<ArgOf<Convs>...>> read_args_at(napi_env env, const Args& args,
                                                   std::index_sequence<I...>) {
  std::tuple<ArgOf<Convs>...> values;
  std::optional<JsError> failed;
  // Left to right, and none after the first failure.
  (read_arg<Convs, I>(env, args, values, failed) && ...);
  if (failed) return support::err(std::move(*failed));
  return values;
}

}  // namespace detail

// Argument i converted by the i-th of `Convs`, in order; the first failure is the result and the
// arguments after it are not read.
template <auto... Convs, class Args>
JsResult<std::tuple<ArgOf<Convs>...>> read_args(napi_env env, const Args& args) {
  return detail::read_args_at<Convs...>(env, args, std::index_sequence_for<decltype(Convs)...>{});
}

}  // namespace kivo::addon
