/*
 * Keeps each thread's current observer in a thread-local pointer. WatchCallProgress saves the old
 * pointer and puts it back when destroyed, so nested watchers unwind in order.
 */
#include "client/call_progress.h"

namespace kivo::client {

namespace {
thread_local CallProgress* t_observer = nullptr;
}  // namespace

WatchCallProgress::WatchCallProgress(CallProgress& observer) : previous_(t_observer) {
  t_observer = &observer;
}

WatchCallProgress::~WatchCallProgress() { t_observer = previous_; }

CallProgress* call_progress_observer() { return t_observer; }

}  // namespace kivo::client
