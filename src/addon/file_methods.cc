// readText, readBytes, writeText, writeBytes, appendText, appendBytes: a file's
// whole content by path. Texts are encoded and decoded on the worker; a Buffer
// argument is copied on the JavaScript thread (the worker never reads
// JavaScript memory), and a read Buffer takes over the bytes read.

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "addon/call.h"
#include "addon/encoding.h"
#include "addon/methods.h"

namespace kivo::addon {

using support::err;
using Bytes = std::vector<std::uint8_t>;
using FsPtr = std::shared_ptr<core::KivoFs>;

namespace {

void free_bytes(napi_env /*env*/, void* /*data*/, void* hint) {
  std::unique_ptr<Bytes> adopt(static_cast<Bytes*>(hint));
}

// An external Buffer over the bytes, freed by its finaliser; a copy where the
// runtime refuses external Buffers; a new empty Buffer for no bytes.
JsResult<napi_value> bytes_to_buffer(napi_env env, Bytes& bytes) {
  napi_value out = nullptr;
  if (bytes.empty()) {
    napi_status s = napi_create_buffer(env, 0, nullptr, &out);
    if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a Buffer"));
    return out;
  }
  auto owned = std::make_unique<Bytes>(std::move(bytes));
  napi_status s =
      napi_create_external_buffer(env, owned->size(), owned->data(), free_bytes, owned.get(), &out);
  if (s == napi_ok) {
    owned.release();  // the Buffer's finaliser frees it
    return out;
  }
  if (s == napi_no_external_buffers_allowed) {
    s = napi_create_buffer_copy(env, owned->size(), owned->data(), nullptr, &out);
  }
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a Buffer"));
  return out;
}

// readText's result: a text converted from the bytes, or the file's bytes themselves where they
// are its text (UTF-8 and ASCII), shared with the blob cache and copied once, into the string.
struct ReadText {
  std::string converted;
  data::SharedBytes bytes;
  bool ascii = false;  // bytes holds only ASCII
};

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

JsResult<napi_value> read_text_to_js(napi_env env, ReadText& text) {
  if (!text.bytes.owner) return from_string(env, text.converted);
  const std::string_view chars = as_chars(text.bytes.bytes);
  return text.ascii ? from_ascii(env, chars) : from_string(env, chars);
}

// writeText and appendText: the text is encoded before the file is touched.
napi_value text_write_method(napi_env env, napi_callback_info info, bool append) {
  return fs_method<to_string, to_string, to_opt_string>(
      env, info,
      [append](const core::KivoFs& fs, const std::string& path, const std::string& text,
               const std::optional<std::string>& encoding) -> JsResult<Nothing> {
        auto bytes = text_to_bytes(text, encoding);
        if (!bytes.ok()) return err(JsError::generic(std::move(bytes).error()));
        auto done = append ? fs.append_file(path, *bytes) : fs.write_file(path, *bytes);
        if (!done.ok()) return err(core_error(done.error()));
        return Nothing{};
      },
      nothing_to_js);
}

napi_value bytes_write_method(napi_env env, napi_callback_info info, bool append) {
  return no_value_method<to_string, to_buffer_copy>(
      env, info, [append](const core::KivoFs& fs, const std::string& path, const Bytes& data) {
        return append ? fs.append_file(path, data) : fs.write_file(path, data);
      });
}

}  // namespace

napi_value read_text(napi_env env, napi_callback_info info) {
  return method_call<2>(
      env, info,
      [](napi_env env, const auto& args, const KivoFileSystem&) -> JsResult<Body<ReadText>> {
        std::string path = KIVO_TRY(to_string(env, args[0]));
        std::optional<std::string> encoding = KIVO_TRY(to_opt_string(env, args[1]));
        return Body<ReadText>([path = std::move(path),
                               name = std::move(encoding)](const FsPtr& fs) -> JsResult<ReadText> {
          auto encoding = parse_encoding(name);
          if (!encoding.ok()) return err(JsError::generic(std::move(encoding).error()));
          if (*encoding == Encoding::Utf8 || *encoding == Encoding::Ascii) {
            auto bytes = fs->read_shared(path);
            if (!bytes.ok()) return err(core_error(bytes.error()));
            auto checked = check_text_bytes(as_chars(bytes->bytes), *encoding);
            if (!checked.ok()) return err(JsError::generic(std::move(checked).error()));
            return ReadText{{}, std::move(*bytes), *checked == TextBytes::Ascii};
          }
          auto bytes = fs->read_file(path);
          if (!bytes.ok()) return err(core_error(bytes.error()));
          auto out = bytes_to_text(std::move(*bytes), *encoding);
          if (!out.ok()) return err(JsError::generic(std::move(out).error()));
          return ReadText{std::move(*out), {}, false};
        });
      },
      read_text_to_js);
}

napi_value read_bytes(napi_env env, napi_callback_info info) {
  return fs_method<to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& path) {
        return core_value(fs.read_path(path));
      },
      bytes_to_buffer);
}

napi_value write_text(napi_env env, napi_callback_info info) {
  return text_write_method(env, info, false);
}
napi_value append_text(napi_env env, napi_callback_info info) {
  return text_write_method(env, info, true);
}
napi_value write_bytes(napi_env env, napi_callback_info info) {
  return bytes_write_method(env, info, false);
}
napi_value append_bytes(napi_env env, napi_callback_info info) {
  return bytes_write_method(env, info, true);
}

}  // namespace kivo::addon
