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

// The body of writeText/appendText: the text is encoded before the file is
// touched.
Body<Nothing> text_writer(std::string path, std::string text, std::optional<std::string> encoding,
                          bool append) {
  return [path = std::move(path), text = std::move(text), encoding = std::move(encoding),
          append](const FsPtr& fs) -> JsResult<Nothing> {
    auto bytes = text_to_bytes(text, encoding);
    if (!bytes.ok()) return err(JsError::generic(std::move(bytes).error()));
    auto done = append ? fs->append_file(path, *bytes) : fs->write_file(path, *bytes);
    if (!done.ok()) return err(core_error(done.error()));
    return Nothing{};
  };
}

napi_value text_write_method(napi_env env, napi_callback_info info, bool append) {
  return method_call<3>(
      env, info,
      [append](napi_env env, const auto& args, const KivoFileSystem&) -> JsResult<Body<Nothing>> {
        std::string path = KIVO_TRY(to_string(env, args[0]));
        std::string text = KIVO_TRY(to_string(env, args[1]));
        std::optional<std::string> encoding = KIVO_TRY(to_opt_string(env, args[2]));
        return text_writer(std::move(path), std::move(text), std::move(encoding), append);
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
      [](napi_env env, const auto& args, const KivoFileSystem&) -> JsResult<Body<std::string>> {
        std::string path = KIVO_TRY(to_string(env, args[0]));
        std::optional<std::string> encoding = KIVO_TRY(to_opt_string(env, args[1]));
        return Body<std::string>([path = std::move(path), name = std::move(encoding)](
                                     const FsPtr& fs) -> JsResult<std::string> {
          auto encoding = parse_encoding(name);
          if (!encoding.ok()) return err(JsError::generic(std::move(encoding).error()));
          const bool text = *encoding == Encoding::Utf8 || *encoding == Encoding::Ascii;
          auto bytes = text ? fs->read_path(path) : fs->read_file(path);
          if (!bytes.ok()) return err(core_error(bytes.error()));
          auto out = bytes_to_text(std::move(*bytes), *encoding);
          if (!out.ok()) return err(JsError::generic(std::move(out).error()));
          return std::move(*out);
        });
      },
      text_to_js);
}

napi_value read_bytes(napi_env env, napi_callback_info info) {
  return method_call<1>(
      env, info,
      [](napi_env env, const auto& args, const KivoFileSystem&) -> JsResult<Body<Bytes>> {
        std::string path = KIVO_TRY(to_string(env, args[0]));
        return Body<Bytes>([path = std::move(path)](const FsPtr& fs) -> JsResult<Bytes> {
          auto bytes = fs->read_path(path);
          if (!bytes.ok()) return err(core_error(bytes.error()));
          return std::move(*bytes);
        });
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
