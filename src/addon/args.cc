/*
 * Converts N-API values into native strings, booleans, numbers, 32-bit integers and byte copies,
 * and converts native text back into JavaScript strings. Every failure becomes a JsError carrying
 * the failing status and a message naming the received type and the expected one. The optional
 * readers call is_nullish first, so undefined and null give an empty optional before any typed
 * conversion runs. to_flag then folds that empty optional into false. The two string creators
 * share one status check, made_string.
 */
#include "addon/args.h"

#include <fmt/format.h>

#include <utility>

namespace kivo::addon {

using support::err;

namespace {

// The conversion message: what was received and what was expected.
JsError conversion_error(napi_env env, napi_status status, napi_value value,
                         std::string_view expected) {
  // type_name queries the value a second time; if that query fails, the message reads "unknown"
  // instead of hiding the original status.
  return JsError::from_status(status,
                              fmt::format("Failed to convert JavaScript value of type `{}` into {}",
                                          type_name(env, value), expected));
}

}  // namespace

std::string_view type_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // A null handle or a failed type query gives "unknown" rather than an error, because the name
  // only decorates a message.
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok) return "unknown";
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "boolean";
    case napi_number:
      return "number";
    case napi_string:
      return "string";
    case napi_symbol:
      return "symbol";
    case napi_object:
      return "object";
    case napi_function:
      return "function";
    case napi_external:
      return "external";
    case napi_bigint:
      return "bigint";
  }
  // Reached only for a napi_valuetype outside the listed cases.
  return "unknown";
}

JsResult<bool> is_nullish(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // A null handle leaves `type` at napi_undefined, so an argument that was never passed counts as
  // nullish without a napi_typeof call.
  if (value != nullptr) {
    napi_status s = napi_typeof(env, value, &type);
    if (s != napi_ok) {
      return err(JsError::from_status(s, "Failed to get the type of an optional value"));
    }
  }
  return type == napi_undefined || type == napi_null;
}

JsResult<std::string> to_string(napi_env env, napi_value value) {
  std::size_t len = 0;
  // With a null buffer this call only measures: `len` receives the UTF-8 byte length, without a
  // terminator.
  napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  if (s != napi_ok) return err(conversion_error(env, s, value, "a string"));
  std::string out(len, '\0');
  // The buffer size is len + 1 so the whole text plus its NUL fits, and the NUL lands in the
  // terminator slot std::string already keeps. For example, "héllo" measures 6 bytes, gets a
  // buffer size of 7, and `len` comes back as 6.
  s = napi_get_value_string_utf8(env, value, out.data(), len + 1, &len);
  if (s != napi_ok) return err(conversion_error(env, s, value, "a string"));
  // Trims to the byte count actually written by the second call.
  out.resize(len);
  return out;
}

JsResult<std::optional<std::string>> to_opt_string(napi_env env, napi_value value) {
  // The nullish check comes first, so only a non-null value of the wrong type reaches to_string
  // and fails with its conversion message.
  if (KIVO_TRY(is_nullish(env, value))) return std::optional<std::string>();
  return std::optional<std::string>(KIVO_TRY(to_string(env, value)));
}

JsResult<std::optional<bool>> to_opt_bool(napi_env env, napi_value value) {
  if (KIVO_TRY(is_nullish(env, value))) return std::optional<bool>();
  bool out = false;
  napi_status s = napi_get_value_bool(env, value, &out);
  if (s != napi_ok) return err(conversion_error(env, s, value, "a boolean"));
  return std::optional<bool>(out);
}

// undefined and null give false, true and false pass through, and any other type fails as "a
// boolean".
JsResult<bool> to_flag(napi_env env, napi_value value) {
  return KIVO_TRY(to_opt_bool(env, value)).value_or(false);
}

JsResult<double> to_number(napi_env env, napi_value value) {
  double out = 0;
  // Only JavaScript numbers succeed; strings and other types are not coerced and fail with the
  // conversion message.
  napi_status s = napi_get_value_double(env, value, &out);
  if (s != napi_ok) return err(conversion_error(env, s, value, "a number (double)"));
  return out;
}

JsResult<std::optional<double>> to_opt_number(napi_env env, napi_value value) {
  if (KIVO_TRY(is_nullish(env, value))) return std::optional<double>();
  return std::optional<double>(KIVO_TRY(to_number(env, value)));
}

JsResult<std::uint32_t> to_u32(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  napi_status s = napi_get_value_uint32(env, value, &out);
  if (s != napi_ok) return err(conversion_error(env, s, value, "an unsigned 32-bit number"));
  return out;
}

JsResult<std::vector<std::uint8_t>> to_buffer_copy(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  // A reference with count 1 keeps the Buffer alive while its pointer and length are read and
  // copied.
  napi_status s = napi_create_reference(env, value, 1, &ref);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create reference from Buffer"));
  void* data = nullptr;
  std::size_t len = 0;
  s = napi_get_buffer_info(env, value, &data, &len);
  // Copies [data, data + len); a zero length gives an empty vector. On failure the result holds
  // the error, and the reference is still deleted below.
  JsResult<std::vector<std::uint8_t>> out =
      s != napi_ok ? JsResult<std::vector<std::uint8_t>>(
                         err(JsError::from_status(s, "Failed to get Buffer pointer and length")))
                   : JsResult<std::vector<std::uint8_t>>(
                         std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                                   static_cast<const std::uint8_t*>(data) + len));
  napi_delete_reference(env, ref);
  return out;
}

namespace {

// The result of a string creation that wrote `out`.
JsResult<napi_value> made_string(napi_status s, napi_value out) {
  if (s != napi_ok) {
    return err(
        JsError::from_status(s, "Failed to convert a native string into a JavaScript string"));
  }
  return out;
}

}  // namespace

JsResult<napi_value> from_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  // The explicit length means embedded NUL bytes are kept and no terminator is needed.
  const napi_status s = napi_create_string_utf8(env, text.data(), text.size(), &out);
  return made_string(s, out);
}

JsResult<napi_value> from_ascii(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  // Each byte becomes one character. This matches UTF-8 only when every byte is ASCII, which is
  // the caller's precondition.
  const napi_status s = napi_create_string_latin1(env, text.data(), text.size(), &out);
  return made_string(s, out);
}

}  // namespace kivo::addon
