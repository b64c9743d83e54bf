/*
 * Implements the plain result converters and the per-environment channel through which
 * Promise-returning calls are settled. On the first call in an environment, begin_call creates a
 * Settler stored as instance data. The Settler holds a shared SettleChannel whose threadsafe
 * function runs settle_one on the JavaScript thread. begin_call and settle_one keep an in-flight
 * count, and the function is referenced only while that count is above zero. Workers pass finished
 * calls to deliver, which queues them under the channel's read lock unless finalize_channel has
 * marked it closed. settle_one settles each call through settle_deferred and lowers the count.
 */
#include "addon/call.h"

#include <fmt/format.h>

#include "addon/encoding.h"

namespace kivo::addon {

using support::err;

// Bodies that produce Nothing resolve their Promise with undefined.
JsResult<napi_value> nothing_to_js(napi_env env, Nothing&) {
  napi_value out = nullptr;
  napi_status s = napi_get_undefined(env, &out);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to get undefined"));
  return out;
}

JsResult<napi_value> bool_to_js(napi_env env, bool& value) {
  napi_value out = nullptr;
  napi_status s = napi_get_boolean(env, value, &out);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a JavaScript boolean"));
  return out;
}

JsResult<napi_value> text_to_js(napi_env env, std::string& value) {
  return from_string(env, value);
}

namespace {

// Names are mostly ASCII, which needs no UTF-8 decoding.
JsResult<napi_value> name_to_js(napi_env env, const std::string& text) {
  // A text whose ASCII prefix covers it entirely, including the empty text, takes the Latin-1
  // copy; any other text is decoded as UTF-8.
  return ascii_prefix(text) == text.size() ? from_ascii(env, text) : from_string(env, text);
}

}  // namespace

JsResult<napi_value> texts_to_js(napi_env env, std::vector<std::string>& values) {
  return array_to_js<name_to_js>(env, values);
}

JsResult<napi_value> object_from(napi_env env, std::span<const NamedValue> props) {
  napi_value object = nullptr;
  napi_status s = napi_create_object(env, &object);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create object"));
  constexpr auto kAttrs =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  std::vector<napi_property_descriptor> descs;
  descs.reserve(props.size());
  for (const NamedValue& p : props) {
    // A plain data property: no symbol name, method, getter or setter, only p.value. The names are
    // borrowed and must outlive this call.
    descs.push_back({p.name, nullptr, nullptr, nullptr, nullptr, p.value, kAttrs, nullptr});
  }
  s = napi_define_properties(env, object, descs.size(), descs.data());
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to define properties"));
  return object;
}

namespace detail {

void release_this_ref(napi_env env, napi_ref ref) {
  std::uint32_t count = 0;
  // The reference made in method_call with count 1 is dropped to 0 and then deleted. Because of
  // the ||, deletion is not attempted if the unref fails, and either failure aborts the process.
  if (napi_reference_unref(env, ref, &count) != napi_ok ||
      napi_delete_reference(env, ref) != napi_ok) {
    napi_fatal_error(nullptr, 0, "failed to delete napi ref", NAPI_AUTO_LENGTH);
  }
}

namespace {

// Per environment, JavaScript thread only.
struct Settler {
  std::shared_ptr<SettleChannel> channel;
  // Calls counted by begin_call and not yet passed through settle_one.
  std::size_t in_flight = 0;
};

void settle_one(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) {
  // Adopted at once, so the call is deleted on every return path, the early one included.
  std::unique_ptr<PendingCallBase> call(static_cast<PendingCallBase*>(data));
  // N-API passes a null env for items still queued while the function is torn down; such a call is
  // deleted without being settled.
  if (env == nullptr || call == nullptr) return;  // the environment is going away
  call->settle(env);
  Settler* settler = nullptr;
  // Only the decrement to zero unrefs the function. With two calls in flight, 2→1 keeps it
  // referenced and 1→0 lets the event loop exit.
  if (napi_get_instance_data(env, reinterpret_cast<void**>(&settler)) == napi_ok &&
      settler != nullptr && --settler->in_flight == 0) {
    napi_unref_threadsafe_function(env, settler->channel->tsfn);
  }
}

void finalize_settler(napi_env /*env*/, void* data, void* /*hint*/) {
  // Runs when the environment is torn down. Only the Settler's share of the channel goes; bodies
  // still holding theirs keep the channel alive.
  std::unique_ptr<Settler> adopt(static_cast<Settler*>(data));
}

// Runs when Node.js finalises the threadsafe function, on the JavaScript thread; adopts the
// channel share handed over at creation.
void finalize_channel(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<std::shared_ptr<SettleChannel>> share(
      static_cast<std::shared_ptr<SettleChannel>*>(data));
  // The writer lock waits for any deliver holding the read lock, so once `closed` is set no body
  // calls the finalised function.
  support::WriterLock lock((*share)->mu);
  (*share)->closed = true;
}

}  // namespace

JsResult<std::shared_ptr<SettleChannel>> begin_call(napi_env env) {
  Settler* settler = nullptr;
  // The instance data stays null until the first call in this environment.
  napi_status s = napi_get_instance_data(env, reinterpret_cast<void**>(&settler));
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to get the module's instance data"));
  if (settler == nullptr) {
    napi_value name = nullptr;
    s = napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name);
    if (s != napi_ok) {
      return err(
          JsError::from_status(s, "Failed to create the async resource name of the Promise"));
    }
    auto owned = std::make_unique<Settler>();
    owned->channel = std::make_shared<SettleChannel>();
    auto finalize_share = std::make_unique<std::shared_ptr<SettleChannel>>(owned->channel);
    // A maximum queue size of 0 means unbounded, with one initial thread. finalize_share is the
    // finaliser's data, not the context.
    s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_share.get(),
                                        finalize_channel, nullptr, settle_one,
                                        &owned->channel->tsfn);
    // On this failure finalize_share and owned still own their objects and free them on return.
    if (s != napi_ok) {
      return err(
          JsError::from_status(s, "Failed to create the threadsafe function of the Promise"));
    }
    finalize_share.release();  // finalize_channel adopts it
    napi_unref_threadsafe_function(env, owned->channel->tsfn);
    s = napi_set_instance_data(env, owned.get(), finalize_settler, nullptr);
    if (s != napi_ok) {
      // Aborting releases the function, whose finaliser then adopts the share; owned is freed on
      // return.
      napi_release_threadsafe_function(owned->channel->tsfn, napi_tsfn_abort);
      return err(JsError::from_status(s, "Failed to set the module's instance data"));
    }
    settler = owned.release();  // finalize_settler adopts it
  }
  // The post-increment references the function only on the 0→1 transition, pairing with the
  // decrement to zero in settle_one.
  if (settler->in_flight++ == 0) napi_ref_threadsafe_function(env, settler->channel->tsfn);
  return settler->channel;
}

void deliver(SettleChannel& channel, std::unique_ptr<PendingCallBase> call) {
  // A shared lock, so many workers can deliver at once; only finalize_channel takes it
  // exclusively.
  support::ReaderLock lock(channel.mu);
  if (channel.closed) return;  // the environment is gone: the call is dropped
  // With an unbounded queue the blocking mode does not wait. If the call fails, for instance with
  // napi_closing, `call` stays owned here and is deleted unsettled.
  if (napi_call_threadsafe_function(channel.tsfn, call.get(), napi_tsfn_blocking) == napi_ok) {
    call.release();  // settle_one adopts it
  }
}

void settle_deferred(napi_env env, napi_deferred deferred, JsResult<napi_value> value) {
  if (value.ok()) {
    // A resolve that fails is turned into a rejection carrying that status.
    napi_status s = napi_resolve_deferred(env, deferred, *value);
    if (s == napi_ok) return;
    value = err(JsError::from_status(s, "Resolve deferred value failed"));
  }
  napi_value error = to_js_error(env, value.error());
  // When to_js_error yields no value, the Promise is rejected with undefined so it still settles.
  if (error == nullptr) napi_get_undefined(env, &error);
  napi_reject_deferred(env, deferred, error);
}

}  // namespace detail

}  // namespace kivo::addon
