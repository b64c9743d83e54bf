#pragma once
// Acknowledged writes survive the end of an instance and of the process.
//
// A finalised instance's core is handed to a task on the add-on runtime that flushes it and then
// releases it there (core/release_flush.h), so the finaliser never waits. The environment clean-up
// hook (Node.js exiting, or a worker thread ending) flushes the instances of its environment still
// alive the same way and waits for every release; each instance is flushed at its end once. Each
// release gives up once it has made no progress (a flush that ended well, or a request of a flush
// sent whole or answered) for KIVO_TEARDOWN_DEADLINE_MS milliseconds (10 s when the variable holds
// no number), and in any case KIVO_TEARDOWN_CAP_MS milliseconds (120 s) after it began, when a
// flush in flight still has up to one stall time to end while it makes progress; a hung call is
// left running. What was given up and not stored is reported as ERROR and on one line of standard
// error, "kivo-fs: N acknowledged writes not flushed: org/repo (k), ..." (the log callback cannot
// run while Node.js exits); at exit the losses of all instances share that line.
//
// No handler is installed for SIGTERM or SIGINT: that would change the host program's behaviour.
// Such a signal ends the process before any of this runs.

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "addon/telemetry.h"
#include "core/kivo_fs.h"

namespace kivo::addon {

// Records a live instance made in `env`, so the clean-up hook can reach it.
void track_live(napi_env env, std::uint64_t instance_id, const std::shared_ptr<core::KivoFs>& fs);
// Hands a finalised instance's core to the add-on runtime; never blocks. The instance's log
// registration ends once the release has reported.
void release_core(std::uint64_t instance_id, std::shared_ptr<core::KivoFs> fs, LogRegistration log);
// Opens the environment's channel for process warnings (once per environment; from its thread).
// A collected instance without a log callback holds its environment through it until its release
// has reported there. In a worker it also watches for the event loop running dry (beforeExit):
// the worker's live instances are flushed then, while its JavaScript still runs, so that what
// they give up reaches it as a warning; its clean-up flushes what is still dirty once more.
void open_warning_channel(napi_env env);
// The environment clean-up hook (napi_add_env_cleanup_hook); `arg` is the napi_env whose
// instances it flushes (null: every instance, at process exit).
void on_env_cleanup(void* arg);
// The same wait at process exit (process.exit() ends the process without running environment
// clean-up hooks), then the removal of the temporary directories instances still hold. Installed
// once per process.
void install_exit_hook();

}  // namespace kivo::addon
