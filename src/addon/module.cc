// Registration of the kivo Node-API module.
#include <node_api.h>

namespace kivo::addon {
namespace {

napi_value init(napi_env /*env*/, napi_value exports) { return exports; }

}  // namespace
}  // namespace kivo::addon

NAPI_MODULE_INIT() { return kivo::addon::init(env, exports); }
