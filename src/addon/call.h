#pragma once
// The machinery of the Promise-returning methods.
//
// method_call, on the JavaScript thread: fetches N arguments and `this`, takes a reference on
// `this`, unwraps the instance, converts the arguments (`convert` returns the body or an error),
// creates the Promise and starts the body on the registration runtime inside the instance's log
// span. Any failure up to there is thrown and leaves nothing behind. The body runs on a worker,
// owns its arguments and the instance's core share, and hands its result to the environment's
// settling threadsafe function; the handler then converts it on the JavaScript thread,
// resolves or rejects the Promise and releases the reference on `this`, so the object cannot be
// finalised while a call is in flight. A fault (an exception escaping the body) is reported as a
// panic on standard error (the method's name, the exception's type and message, and the worker's
// backtrace) and rejects that call alone with "Panic in async function".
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "addon/args.h"
#include "addon/js_error.h"
#include "addon/kivo_file_system.h"
#include "client/retry.h"
#include "core/kivo_fs.h"
#include "support/mutex.h"
#include "support/panic.h"

// GCC merges functions whose code is identical, and the task bodies of many methods are: a fault
// caught in one would be shown under another method's name in the backtrace.
#if defined(__GNUC__) && !defined(__clang__)
#define KIVO_NO_ICF __attribute__((no_icf))
#else
#define KIVO_NO_ICF
#endif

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
// Settles `deferred` with `value`, or rejects it with `error`.
void settle_deferred(napi_env env, napi_deferred deferred, JsResult<napi_value> value);

// One call in flight, as the environment's settling function sees it. Created by the callback,
// handed to the settling function by the body, deleted by the handler (or, when the environment
// is gone, by the body). `settle` runs on the JavaScript thread, once.
class PendingCallBase {
 public:
  virtual ~PendingCallBase() = default;
  virtual void settle(napi_env env) = 0;
};

// The threadsafe function of an environment through which every body hands its call back (its
// async resource name is "napi_resolve_deferred"), shared by the environment and every body in
// flight. Node.js finalises the function when the environment is torn down (a worker thread that
// exits, for one) whether or not bodies still run: its finaliser marks the channel closed under
// `mu`, and deliver() calls the function only under `mu` while it is open, so no body touches a
// finalised function.
struct SettleChannel {
  napi_threadsafe_function tsfn = nullptr;  // set once, before the channel is shared
  support::SharedMutex mu;
  bool closed GUARDED_BY(mu) = false;
};

// The environment's channel, one per environment rather than one per call: completions that
// arrive together are settled in one wake of the JavaScript thread. It keeps the event loop alive
// exactly while calls are in flight. JavaScript thread only.
JsResult<std::shared_ptr<SettleChannel>> begin_call(napi_env env);
// Hands a finished call to the JavaScript thread; never blocks (unbounded queue). When the
// environment is gone the call is dropped here.
void deliver(SettleChannel& channel, std::unique_ptr<PendingCallBase> call);

template <class Out, class ToJs>
class PendingCall final : public PendingCallBase {
 public:
  PendingCall(napi_deferred deferred, napi_ref this_ref, ToJs to_js)
      : deferred_(deferred), this_ref_(this_ref), to_js_(std::move(to_js)) {}

  // Written by the body before deliver(), read by settle() after: ordered by the queue.
  std::optional<JsResult<Out>> result;

  void settle(napi_env env) override {
    JsResult<napi_value> value = napi_value(nullptr);
    if (!result) {
      value = support::err(JsError::generic("Panic in async function"));
    } else if (result->ok()) {
      value = to_js_(env, result->value());
    } else {
      value = support::err(std::move(*result).error());
    }
    settle_deferred(env, deferred_, std::move(value));
    release_this_ref(env, this_ref_);
  }

 private:
  const napi_deferred deferred_;
  const napi_ref this_ref_;
  ToJs to_js_;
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

  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  s = napi_create_promise(env, &deferred, &promise);
  if (s != napi_ok) return fail(JsError::from_status(s, "Failed to create the Promise"));
  // Counts the call as in flight: from here on nothing fails before the body is started.
  auto channel = detail::begin_call(env);
  if (!channel.ok()) return fail(channel.error());
  auto call = std::make_unique<Call>(deferred, this_ref.release(), std::move(to_js));

  KivoFileSystem* native = *instance;
  // The method's name, registered with it: a backtrace taken in the catch below no longer holds
  // the fault's own frames, and writeText and appendText run one body.
  const char* method = static_cast<const char*>(call_info->data);
  // The call's service calls are bounded from here, the waits for holds and for calls ahead of
  // them included.
  const client::MonoTime started = std::chrono::steady_clock::now();
  (void)registration_runtime().spawn_in(
      native->span(),
      [call = std::move(call), channel = std::move(channel).value(), fs = native->fs(),
       body = std::move(body).value(), method, started]() mutable KIVO_NO_ICF {
        const client::OperationStart operation(started);
        try {
          call->result.emplace(body(fs));
        } catch (...) {
          // Caught here, so the runtime never sees it: report it as the panic it is.
          support::report_current_exception(method != nullptr ? method : "a method");
          call->result.emplace(support::err(JsError::generic("Panic in async function")));
        }
        detail::deliver(*channel, std::move(call));
      });
  return promise;
}

// The value of a core result, or its failure as the rejection ("GenericFailure").
template <class T, class E>
JsResult<T> core_value(support::Result<T, E> result) {
  if (!result.ok()) return support::err(core_error(result.error()));
  return std::move(result).value();
}

// An array converter: the items in order, each made by `ItemToJs(env, item)`; the first item that
// fails is the result.
//
//   method_call<1>(env, info, ..., array_to_js<dirent_to_js>);
template <auto ItemToJs>
struct ArrayToJs {
  template <class T>
  JsResult<napi_value> operator()(napi_env env, std::vector<T>& items) const {
    napi_value array = nullptr;
    napi_status s = napi_create_array_with_length(env, items.size(), &array);
    if (s != napi_ok) {
      return support::err(JsError::from_status(s, "Failed to create a JavaScript array"));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      napi_value item = KIVO_TRY(ItemToJs(env, items[i]));
      s = napi_set_element(env, array, static_cast<std::uint32_t>(i), item);
      if (s != napi_ok) {
        return support::err(JsError::from_status(s, "Failed to set an array element"));
      }
    }
    return array;
  }
};
template <auto ItemToJs>
inline constexpr ArrayToJs<ItemToJs> array_to_js{};

namespace detail {

// fs_method and repo_method: the arguments read in order by `Convs` on the JavaScript thread,
// then on the worker `op(fs, values...)`, or `op(fs, org, values...)` with the instance's
// organisation when WithOrg.
template <bool WithOrg, auto... Convs, class Op, class ToJs>
napi_value args_method(napi_env env, napi_callback_info info, Op op, ToJs to_js) {
  using Called = std::conditional_t<
      WithOrg,
      std::invoke_result<Op&, const core::KivoFs&, const std::string&, const ArgOf<Convs>&...>,
      std::invoke_result<Op&, const core::KivoFs&, const ArgOf<Convs>&...>>;
  using Out = typename Called::type::value_type;
  return method_call<sizeof...(Convs)>(
      env, info,
      [&op](napi_env env, const auto& args,
            [[maybe_unused]] const KivoFileSystem& self) -> JsResult<Body<Out>> {
        auto values = KIVO_TRY(read_args<Convs...>(env, args));
        auto bound = [&] {
          if constexpr (WithOrg) {
            return std::tuple_cat(std::tuple<std::string>(self.org()), std::move(values));
          } else {
            return std::move(values);
          }
        }();
        return Body<Out>([op, bound = std::move(bound)](const std::shared_ptr<core::KivoFs>& fs) {
          return std::apply([&](const auto&... v) { return op(*fs, v...); }, bound);
        });
      },
      std::move(to_js));
}

}  // namespace detail

// A method whose arguments are read in order by `Convs` (addon/args.h), the first failure thrown,
// and whose body is `op(fs, values...)` on a worker, giving a JsResult whose value `to_js`
// converts.
//
//   return fs_method<to_string>(
//       env, info, [](const core::KivoFs& fs, const std::string& path) -> JsResult<bool> {...},
//       bool_to_js);
template <auto... Convs, class Op, class ToJs>
napi_value fs_method(napi_env env, napi_callback_info info, Op op, ToJs to_js) {
  return detail::args_method<false, Convs...>(env, info, std::move(op), std::move(to_js));
}

// fs_method for a repository of the instance's organisation: the body is
// `op(fs, org, values...)`.
template <auto... Convs, class Op, class ToJs>
napi_value repo_method(napi_env env, napi_callback_info info, Op op, ToJs to_js) {
  return detail::args_method<true, Convs...>(env, info, std::move(op), std::move(to_js));
}

// fs_method whose body is one path-layer call giving no value: it resolves with undefined or
// rejects with the call's failure.
//
//   return no_value_method<to_string, to_flag>(
//       env, info, [](const core::KivoFs& fs, const std::string& path, bool recursive) {...});
template <auto... Convs, class Op>
napi_value no_value_method(napi_env env, napi_callback_info info, Op op) {
  return fs_method<Convs...>(
      env, info,
      [op](const core::KivoFs& fs, const auto&... values) -> JsResult<Nothing> {
        auto done = op(fs, values...);
        if (!done.ok()) return support::err(core_error(done.error()));
        return Nothing{};
      },
      nothing_to_js);
}

}  // namespace kivo::addon
