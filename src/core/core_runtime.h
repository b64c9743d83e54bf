#pragma once
// core_runtime: the runtime the core's own tasks run on when their caller runs on none.

#include "support/runtime.h"

namespace kivo::core {

// The runtime this thread runs a task of, else the core's process-wide one: made on first use and
// never destroyed, so no static destructor joins its workers. It grows past its two core workers
// (up to 64) while tasks block, so the log's sweepers and the conflict renderings' term reads
// share it without waiting for each other's workers.
support::Runtime& core_runtime();

}  // namespace kivo::core
