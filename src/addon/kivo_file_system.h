#pragma once
// The native instance behind a JavaScript KivoFileSystem, its construction and its end.
//
// The JavaScript object owns the instance through napi_wrap. The core (KivoFs) is shared behind a
// counted pointer with every method body in flight; the finaliser hands the object's share to the
// teardown (addon/teardown.h) and ends the log registration. All members are set once, by the
// constructor on the JavaScript thread, and only read afterwards (from any thread).

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "addon/js_error.h"
#include "addon/telemetry.h"
#include "core/kivo_fs.h"
#include "support/runtime.h"

namespace kivo::addon {

// The runtime that builds the cores and runs the tasks they start (the sweeper), created by the
// first constructor and never destroyed.
support::Runtime& addon_runtime();
// The runtime that runs method bodies, created at module registration and never destroyed.
support::Runtime& registration_runtime();

// The minimum level for a `logLevel` text: "debug", "info" and "error" pick theirs, anything else
// (absent included) WARN.
support::trace::Level min_level_from(const std::optional<std::string>& log_level);

class KivoFileSystem {
 public:
  KivoFileSystem(LogRegistration log, std::string org, std::shared_ptr<core::KivoFs> fs);
  // The finaliser's work: the core goes to the teardown first, then the log registration ends.
  ~KivoFileSystem();
  KivoFileSystem(const KivoFileSystem&) = delete;
  KivoFileSystem& operator=(const KivoFileSystem&) = delete;

  // The class's constructor callback.
  static napi_value construct(napi_env env, napi_callback_info info);
  // The instance attached to `this`. Failure: the status of napi_unwrap and
  // "Failed to unwrap exclusive reference of `KivoFileSystem` type from napi value".
  static JsResult<KivoFileSystem*> unwrap(napi_env env, napi_value this_arg);

  const std::shared_ptr<core::KivoFs>& fs() const { return fs_; }
  const support::trace::Span& span() const { return log_.span; }
  std::uint64_t instance_id() const { return log_.instance_id; }
  const std::string& org() const { return org_; }

 private:
  LogRegistration log_;
  std::string org_;
  std::shared_ptr<core::KivoFs> fs_;
};

}  // namespace kivo::addon
