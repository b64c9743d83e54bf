/*
 * Routes trace events to each instance's JavaScript log callback. A process-wide TelemetryLayer
 * tags every span whose `kivo_instance_id` field is a u64 with an InstanceId extension. On each
 * event it reads that extension from the event's parent span, checks the instance's minimum level
 * in a sharded registry, and queues a LogRecord through the instance's threadsafe function without
 * blocking. forward_log_record then rebuilds the record as a plain object on the JavaScript thread
 * and calls the callback. The aborted flag in TsfnState, which the finaliser sets, stops queue and
 * the destructor from touching a function Node.js has already finalised.
 */
#include "addon/telemetry.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "client/grpc_log.h"
#include "support/mutex.h"
#include "support/sharded_map.h"

namespace kivo::addon {

namespace trace = support::trace;
using support::err;

// The threadsafe function and its aborted flag. The flag is shared with the function's finaliser,
// which Node.js runs when it finalises the function (after release, or at environment teardown).
struct TsfnState {
  // queue and the destructor hold this lock shared and the finaliser holds it exclusively. Once
  // aborted is set, no new Node-API call on the function starts, and the finaliser waits for calls
  // already in progress.
  support::SharedMutex mu;
  bool aborted GUARDED_BY(mu) = false;
};

class LogCallbackTsfn {
 public:
  LogCallbackTsfn(napi_threadsafe_function tsfn, std::shared_ptr<TsfnState> state)
      : tsfn_(tsfn), state_(std::move(state)) {}
  // The last handle releases the function unless Node.js finalised it already.
  ~LogCallbackTsfn() {
    // A shared lock lets the release run alongside queue calls while still excluding the
    // finaliser.
    support::ReaderLock lock(state_->mu);
    if (!state_->aborted) napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }
  LogCallbackTsfn(const LogCallbackTsfn&) = delete;
  LogCallbackTsfn& operator=(const LogCallbackTsfn&) = delete;

  // Queues without blocking; the status is not examined (a full or closing queue drops it).
  void queue(std::unique_ptr<LogRecord> record) const {
    support::ReaderLock lock(state_->mu);
    if (state_->aborted) return;
    // If the call fails (full or closing queue), `record` still owns the record and frees it on
    // return, so nothing leaks.
    if (napi_call_threadsafe_function(tsfn_, record.get(), napi_tsfn_nonblocking) == napi_ok) {
      record.release();  // forward_log_record adopts it
    }
  }

 private:
  const napi_threadsafe_function tsfn_;
  const std::shared_ptr<TsfnState> state_;
};

namespace {

struct LogCallbackEntry {
  trace::Level min_level;
  std::shared_ptr<LogCallbackTsfn> tsfn;
};

using Registry = support::ShardedMap<std::uint64_t, LogCallbackEntry>;

// Created on first use and never destroyed: events may come from threads that outlive statics.
Registry& registry() {
  // The registry is leaked on purpose, so no exit-time destructor can run while another thread
  // still looks entries up.
  static Registry* const r = std::make_unique<Registry>().release();
  return *r;
}

class TelemetryLayer final : public trace::Layer {
 public:
  // Only a field of kind U64 counts: a span with an id of another kind stays untagged and its
  // events are dropped. If the field appears twice, the last value wins.
  void on_new_span(const trace::SpanData& span) override {
    std::optional<std::uint64_t> id;
    span.for_each_field([&id](const trace::Field& f) {
      if (f.name == "kivo_instance_id" && f.value.kind() == trace::FieldKind::U64) {
        id = f.value.as_u64();
      }
    });
    if (id) span.set_extension(InstanceId{*id});
  }

  void on_event(const trace::Event& event) override {
    // Events with no parent span have no instance to belong to.
    if (event.is_root() || event.parent() == nullptr) return;
    auto [span, id] = trace::find_extension<InstanceId>(event.parent());
    if (span == nullptr) return;
    const std::uint64_t instance = id->value;
    // This first lookup reads only the level, so an event that is filtered out never builds a
    // record. An instance with no entry yields nullopt and the event is dropped.
    auto min = registry().get(instance, [](const LogCallbackEntry& e) { return e.min_level; });
    if (!min || event.level() < *min) return;
    // If the entry is removed between the two lookups, the lambda below never runs and `record`
    // frees the record here.
    auto record = std::make_unique<LogRecord>(make_log_record(event));
    // The bucket stays shared while the record is queued, so a removal waits for it.
    registry().get(instance,
                   [&record](const LogCallbackEntry& e) { e.tsfn->queue(std::move(record)); });
  }
};

void finalize_tsfn(napi_env /*env*/, void* data, void* /*hint*/) {
  // This adopts the heap shared_ptr that create_log_tsfn allocated and frees it on return. The
  // writer lock waits out any queue or release still holding the reader lock.
  std::unique_ptr<std::shared_ptr<TsfnState>> state(static_cast<std::shared_ptr<TsfnState>*>(data));
  support::WriterLock lock((*state)->mu);
  (*state)->aborted = true;
}

JsError fatal_error_of(napi_env env, napi_status status) {
  (void)env;
  return JsError::from_status(status, "Call JavaScript callback failed in threadsafe function");
}

void raise_fatal(napi_env env, const JsError& error) {
  if (napi_value js = to_js_error(env, error)) napi_fatal_exception(env, js);
}

// Runs on the JavaScript thread for each queued record.
void forward_log_record(napi_env env, napi_value callback, void* /*context*/, void* data) {
  // The record is adopted first so that every early return frees it.
  std::unique_ptr<LogRecord> record(static_cast<LogRecord*>(data));
  if (env == nullptr || callback == nullptr || record == nullptr) return;

  napi_status s = napi_ok;
  // `check` keeps the last status, so the error raised below names the status of the call that
  // failed.
  auto check = [&s](napi_status status) { return (s = status) == napi_ok; };
  napi_value level = nullptr, target = nullptr, message = nullptr, timestamp = nullptr;
  napi_value fields = nullptr, object = nullptr;
  bool ok =
      check(napi_create_string_utf8(env, record->level.data(), record->level.size(), &level)) &&
      check(napi_create_string_utf8(env, record->target.data(), record->target.size(), &target)) &&
      check(
          napi_create_string_utf8(env, record->message.data(), record->message.size(), &message)) &&
      check(napi_create_double(env, record->timestamp, &timestamp)) &&
      check(napi_create_object(env, &fields));
  // The loop stops at the first failure, and `ok &&` skips the key and set calls once a value has
  // failed.
  for (auto it = record->fields.begin(); ok && it != record->fields.end(); ++it) {
    napi_value value = nullptr;
    if (const auto* text = std::get_if<std::string>(&it->second)) {
      ok = check(napi_create_string_utf8(env, text->data(), text->size(), &value));
    } else if (const auto* number = std::get_if<double>(&it->second)) {
      ok = check(napi_create_double(env, *number, &value));
    } else {
      ok = check(napi_get_boolean(env, std::get<bool>(it->second), &value));
    }
    napi_value key = nullptr;
    ok = ok && check(napi_create_string_utf8(env, it->first.data(), it->first.size(), &key)) &&
         check(napi_set_property(env, fields, key, value));
  }
  if (ok) {
    constexpr auto kAttrs =
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    // These attributes match those of properties created by plain assignment.
    const napi_property_descriptor props[] = {
        {"level", nullptr, nullptr, nullptr, nullptr, level, kAttrs, nullptr},
        {"target", nullptr, nullptr, nullptr, nullptr, target, kAttrs, nullptr},
        {"message", nullptr, nullptr, nullptr, nullptr, message, kAttrs, nullptr},
        {"timestamp", nullptr, nullptr, nullptr, nullptr, timestamp, kAttrs, nullptr},
        {"fields", nullptr, nullptr, nullptr, nullptr, fields, kAttrs, nullptr},
    };
    ok = check(napi_create_object(env, &object)) &&
         check(napi_define_properties(env, object, 5, props));
  }
  if (!ok) {
    raise_fatal(env, JsError::from_status(s, "Failed to build the log record for the callback"));
    return;
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  s = napi_call_function(env, undefined, callback, 1, &object, nullptr);
  // The callback threw. Its exception is rethrown as an uncaught exception rather than swallowed.
  if (s == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_fatal_exception(env, exception);
  } else if (s != napi_ok) {
    raise_fatal(env, fatal_error_of(env, s));
  }
}

}  // namespace

void install_log_subscriber() {
  static std::once_flag once;
  // call_once makes concurrent first calls add the layer and the gRPC bridge exactly once.
  std::call_once(once, [] {
    // The layer stays for the life of the process; its handle is never destroyed.
    static trace::LayerHandle* const handle =
        std::make_unique<trace::LayerHandle>(
            trace::add_layer(std::make_shared<TelemetryLayer>(), trace::Level::Trace))
            .release();
    (void)handle;
    client::install_grpc_log_bridge();
  });
}

JsResult<std::shared_ptr<LogCallbackTsfn>> create_log_tsfn(napi_env env, napi_value callback) {
  napi_value name = nullptr;
  napi_status s = napi_create_string_utf8(env, "kivo_log_callback", NAPI_AUTO_LENGTH, &name);
  if (s != napi_ok) {
    return err(
        JsError::from_status(s, "Failed to create the async resource name of the log callback"));
  }
  auto state = std::make_shared<TsfnState>();
  auto finalize_data = std::make_unique<std::shared_ptr<TsfnState>>(state);
  napi_threadsafe_function tsfn = nullptr;
  // A queue size of 0 makes the queue unbounded. The initial thread count of 1 is the one
  // reference that ~LogCallbackTsfn releases.
  s = napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, finalize_data.get(),
                                      finalize_tsfn, nullptr, forward_log_record, &tsfn);
  if (s != napi_ok) {
    return err(
        JsError::from_status(s, "Failed to create the threadsafe function of the log callback"));
  }
  // Until this point `finalize_data` owns the state copy, so a failed creation frees it.
  finalize_data.release();  // finalize_tsfn adopts it
  return std::make_shared<LogCallbackTsfn>(tsfn, std::move(state));
}

// The entry holds a handle to the function, so the function stays alive while the registry holds
// it.
void LogCallbackRegistry::insert(std::uint64_t instance_id, trace::Level min_level,
                                 std::shared_ptr<LogCallbackTsfn> tsfn) {
  (void)registry().insert(instance_id, LogCallbackEntry{min_level, std::move(tsfn)});
}

void LogCallbackRegistry::unregister(LogRegistration registration) {
  // The removed entry (and with it, when last, the threadsafe function) goes after the bucket
  // lock is given up.
  std::optional<LogCallbackEntry> removed = registry().remove(registration.instance_id);
  // The reset destroys the entry here. When this is the last handle, ~LogCallbackTsfn releases the
  // function.
  removed.reset();
  registration.span = trace::Span();
}

}  // namespace kivo::addon
