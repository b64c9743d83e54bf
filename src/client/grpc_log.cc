#include "client/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string_view>

#include "client/transport/log_redaction.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

namespace trace = support::trace;

trace::Level level_of(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return trace::Level::Debug;
    case GPR_LOG_SEVERITY_INFO:
      return trace::Level::Info;
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  return trace::Level::Error;
}

void forward(gpr_log_func_args* args) {
  const std::string_view message = args->message != nullptr ? args->message : "";
  const std::string_view file = args->file != nullptr ? args->file : "";
  // Header traces and the transport's byte dumps would carry the bearer token; such lines never
  // reach a log, and any other line is scrubbed of the keys the process holds.
  if (mentions_authorization(message) || is_byte_dump_source(file)) return;
  KIVO_EVENT(level_of(args->severity), "log", scrub_secrets(message),
             trace::field("log.file", file), trace::field("log.line", args->line));
}

}  // namespace

void install_grpc_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(forward); });
}

}  // namespace kivo::client
