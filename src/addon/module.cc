// Registration of the kivo Node-API module.
#include <node_api.h>

#include "backtrace/crash_handler.h"

namespace kivo::addon {
namespace {

// Load-time initialisers, run in declaration order when the library is loaded: the crash
// handler is installed at load, once per process, before Node calls the registration below.
[[maybe_unused]] const bool crash_handler_ctor = (kivo::backtrace::install(), true);

napi_value init(napi_env /*env*/, napi_value exports) { return exports; }

}  // namespace
}  // namespace kivo::addon

NAPI_MODULE_INIT() { return kivo::addon::init(env, exports); }
