#pragma once
// The machinery of the Promise-returning methods.
//
// method_call, on the JavaScript thread: fetches N arguments and `this`, takes a reference on
// `this`, unwraps the instance, converts the arguments (`convert` returns the body or an error),
// creates the Promise with its threadsafe function and starts the body on the registration
// runtime inside the instance's log span. Any failure up to there is thrown and leaves nothing
// behind. The body runs on a worker, owns its arguments and the instance's core share, and hands
// its result to the threadsafe function; `settle` then converts it on the JavaScript thread,
// resolves or rejects the Promise and releases the reference on `this`, so the object cannot be
// finalised while a call is in flight. A fault (an exception escaping the body) rejects that
// call alone with "Panic in async function".
//
//   napi_value stat(napi_env env, napi_callback_info info) {
//     return method_call<1>(env, info,
//                           [](napi_env env, const auto& args, const KivoFileSystem& self)
//                               -> JsResult<Body<JsStats>> {...},
//                           stats_to_js);
//   }
//
// where the body is a callable `JsResult<Out>(const std::shared_ptr<core::KivoFs>&)` and the
// converter `JsResult<napi_value>(napi_env, Out&)`. `convert` sees the instance only to copy
// what the body needs of it (its organisation).

#include <node_api.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "addon/js_error.h"
#include "addon/kivo_file_system.h"
#include "core/kivo_fs.h"

namespace kivo::addon {

// Core errors reach JavaScript as "GenericFailure" with their display text.
template <class E>
JsError core_error(const E& e) {
  return JsError::generic(fmt::format("{}", e));
}

// The body of a method, run on a worker with the instance's core.
template <class Out>
using Body = std::function<JsResult<Out>(const std::shared_ptr<core::KivoFs>&)>;

// Result converters for the plain result kinds.
struct Nothing {};
JsResult<napi_value> nothing_to_js(napi_env env, Nothing&);
JsResult<napi_value> bool_to_js(napi_env env, bool& value);
JsResult<napi_value> text_to_js(napi_env env, std::string& value);
JsResult<napi_value> texts_to_js(napi_env env, std::vector<std::string>& values);

// A plain object whose properties (writable, enumerable, configurable) are defined in one
// napi_define_properties call, in the order given.
struct NamedValue {
  const char* name;
  napi_value value;
};
JsResult<napi_value> object_from(napi_env env, std::span<const NamedValue> props);

namespace detail {

// Deletes the reference on `this` unless released: the callback's failures leave nothing behind.
class ThisRef {
 public:
  ThisRef(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  ~ThisRef() {
    if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  }
  ThisRef(const ThisRef&) = delete;
  ThisRef& operator=(const ThisRef&) = delete;
  napi_ref release() { return std::exchange(ref_, nullptr); }

 private:
  napi_env env_;
  napi_ref ref_;
};

// Drops the reference on `this`; a failure is fatal ("failed to delete napi ref").
void release_this_ref(napi_env env, napi_ref ref);
// Creates the async resource name "napi_resolve_deferred" and the call's threadsafe function.
JsResult<napi_threadsafe_function> create_settle_tsfn(napi_env env, void* context,
                                                      napi_finalize finalize,
                                                      napi_threadsafe_function_call_js settle);
// Settles `deferred` with `value`, or rejects it with `error`.
void settle_deferred(napi_env env, napi_deferred deferred, napi_threadsafe_function tsfn,
                     JsResult<napi_value> value);

// One call in flight. Created by the callback, owned by its threadsafe function (freed by the
// function's finaliser). `result` is written by the body before it queues the settle call and
// read by the handler after, ordered by the function's queue.
template <class Out, class ToJs>
struct PendingCall {
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  ToJs to_js;
  // The release of the reference on `this`, taken by whichever settles the Promise.
  std::mutex cleanup_mu;
  napi_ref this_ref = nullptr;  // guarded by cleanup_mu
  std::optional<JsResult<Out>> result;

  static void finalize(napi_env, void* data, void*) {
    std::unique_ptr<PendingCall> adopt(static_cast<PendingCall*>(data));
  }

  static void settle(napi_env env, napi_value /*js_callback*/, void* context, void* /*data*/) {
    auto* call = static_cast<PendingCall*>(context);
    napi_ref this_ref = nullptr;
    {
      std::lock_guard lock(call->cleanup_mu);
      this_ref = std::exchange(call->this_ref, nullptr);
    }
    if (env == nullptr) return;  // the environment is going away
    JsResult<napi_value> value = napi_value(nullptr);
    if (!call->result) {
      value = support::err(JsError::generic("Panic in async function"));
    } else if (call->result->ok()) {
      value = call->to_js(env, call->result->value());
    } else {
      value = support::err(std::move(*call->result).error());
    }
    settle_deferred(env, call->deferred, call->tsfn, std::move(value));
    if (this_ref != nullptr) release_this_ref(env, this_ref);
  }
};

}  // namespace detail

template <std::size_t N, class Convert, class ToJs>
napi_value method_call(napi_env env, napi_callback_info info, Convert&& convert, ToJs to_js) {
  auto fail = [env](const JsError& e) -> napi_value {
    throw_js_error(env, e);
    return nullptr;
  };
  auto call_info = get_call_info<N>(env, info);
  if (!call_info.ok()) return fail(call_info.error());
  if (call_info->this_arg == nullptr) return fail(JsError::invalid_arg("referenced ptr is null"));
  napi_ref raw_ref = nullptr;
  napi_status s = napi_create_reference(env, call_info->this_arg, 1, &raw_ref);
  if (s != napi_ok) return fail(JsError::from_status(s, "failed to create napi ref"));
  detail::ThisRef this_ref(env, raw_ref);

  auto instance = KivoFileSystem::unwrap(env, call_info->this_arg);
  if (!instance.ok()) return fail(instance.error());
  auto body = convert(env, call_info->args, static_cast<const KivoFileSystem&>(**instance));
  if (!body.ok()) return fail(body.error());

  using Body = typename std::decay_t<decltype(body)>::value_type;
  using BodyResult = std::invoke_result_t<Body&, const std::shared_ptr<core::KivoFs>&>;
  using Out = typename BodyResult::value_type;
  using Call = detail::PendingCall<Out, ToJs>;

  auto call = std::make_unique<Call>();
  call->to_js = std::move(to_js);
  napi_value promise = nullptr;
  s = napi_create_promise(env, &call->deferred, &promise);
  if (s != napi_ok) return fail(JsError::from_status(s, "Failed to create the Promise"));
  auto tsfn = detail::create_settle_tsfn(env, call.get(), &Call::finalize, &Call::settle);
  if (!tsfn.ok()) {
    // The Promise stays pending for ever; nothing refers to it once the throw propagates.
    return fail(tsfn.error());
  }
  call->tsfn = *tsfn;
  call->this_ref = this_ref.release();
  Call* pending = call.release();  // owned by the threadsafe function from now on

  KivoFileSystem* native = *instance;
  (void)registration_runtime().spawn_in(
      native->span(), [pending, fs = native->fs(), body = std::move(body).value()]() mutable {
        try {
          pending->result.emplace(body(fs));
        } catch (...) {
          pending->result.emplace(support::err(JsError::generic("Panic in async function")));
        }
        napi_call_threadsafe_function(pending->tsfn, nullptr, napi_tsfn_blocking);
      });
  return promise;
}

}  // namespace kivo::addon
