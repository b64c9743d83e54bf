#pragma once
// The log bridge: hands the events of each KivoFileSystem instance to that instance's JavaScript
// log callback.
//
// One TelemetryLayer in the process finds, for every event, the innermost enclosing span that
// carries `kivo_instance_id`, looks that instance up in the LogCallbackRegistry, applies its
// minimum level and queues a LogRecord to the JavaScript thread without blocking. The registry
// entry owns the instance's threadsafe function: once LogCallbackRegistry::unregister returns,
// nothing more is queued through it.

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <string>

#include "addon/js_error.h"
#include "addon/log_record.h"
#include "support/trace.h"

namespace kivo::addon {

// The instance number a span carries (per-span extension data).
struct InstanceId {
  std::uint64_t value;
};

// Installs the global subscriber (TelemetryLayer) once per process; later calls do nothing.
void install_log_subscriber();

// The instance's log span and number, kept together in the native instance.
struct LogRegistration {
  std::uint64_t instance_id = 0;
  support::trace::Span span;  // empty without a log callback
};

// The threadsafe function of one log callback (unbounded queue, forward_log_record as handler).
// Released when the last handle goes, unless Node.js finalised it already.
class LogCallbackTsfn;

// Creates the threadsafe function around `callback`. A callback that is not a function fails
// with the status Node-API reports.
JsResult<std::shared_ptr<LogCallbackTsfn>> create_log_tsfn(napi_env env, napi_value callback);

class LogCallbackRegistry {
 public:
  static void insert(std::uint64_t instance_id, support::trace::Level min_level,
                     std::shared_ptr<LogCallbackTsfn> tsfn);
  // Removes the entry (releasing the threadsafe function once its last handle goes) and drops the
  // span. After return no record is queued for the instance any more.
  static void unregister(LogRegistration registration);
};

}  // namespace kivo::addon
