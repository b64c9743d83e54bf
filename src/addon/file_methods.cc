// readText, readBytes, writeText, writeBytes, appendText, appendBytes: a file's whole content by
// path. Texts are encoded and decoded on the worker; a Buffer argument is copied on the JavaScript
// thread (the worker never reads JavaScript memory), and a read Buffer takes over the bytes read.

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

// An external Buffer over the bytes, freed by its finaliser; a copy where the runtime refuses
// external Buffers; a new empty Buffer for no bytes.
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

}  // namespace

napi_value read_text(napi_env env, napi_callback_info info) {
  return method_call<2>(
      env, info,
      [](napi_env env, const auto& args, const KivoFileSystem&) -> JsResult<Body<std::string>> {
        auto path = to_string(env, args[0]);
        if (!path.ok()) return err(std::move(path).error());
        auto encoding = to_opt_string(env, args[1]);
        if (!encoding.ok()) return err(std::move(encoding).error());
        return Body<std::string>([path = std::move(*path), name = std::move(*encoding)](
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
        auto path = to_string(env, args[0]);
        if (!path.ok()) return err(std::move(path).error());
        return Body<Bytes>([path = std::move(*path)](const FsPtr& fs) -> JsResult<Bytes> {
          auto bytes = fs->read_path(path);
          if (!bytes.ok()) return err(core_error(bytes.error()));
          return std::move(*bytes);
        });
      },
      bytes_to_buffer);
}

}  // namespace kivo::addon
