#pragma once
// Acknowledged writes survive the end of an instance and of the process.
//
// A finalised instance's core is handed to a task on the add-on runtime that releases it there,
// so the finaliser never waits. The environment clean-up hook (Node.js exiting) waits for those
// tasks up to a deadline and then returns without waiting for what still runs (a service call has
// no time limit), logging what it could not finish.
//
// The deadline is KIVO_TEARDOWN_DEADLINE_MS milliseconds when that variable holds a number, else
// 10 s.

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "core/kivo_fs.h"

namespace kivo::addon {

// Records a live instance, so the clean-up hook can reach it.
void track_live(std::uint64_t instance_id, const std::shared_ptr<core::KivoFs>& fs);
// Hands a finalised instance's core to the add-on runtime; never blocks.
void release_core(std::uint64_t instance_id, std::shared_ptr<core::KivoFs> fs);
// The environment clean-up hook (napi_add_env_cleanup_hook); `arg` is unused.
void on_env_cleanup(void* arg);
// The same wait at process exit (process.exit() ends the process without running environment
// clean-up hooks), then the removal of the temporary directories instances still hold. Installed
// once per process.
void install_exit_hook();

}  // namespace kivo::addon
