#pragma once
// The colouring backtrace printer: the text of a captured stack and of a panic report.
//
// A backtrace is a banner line with the word BACKTRACE, then one entry per frame, innermost first,
// numbered by its place in the captured stack: the function on one line and "at file:line" on the
// next ("<unknown>" and "<unknown source file>" where symbols are missing). Frames of the runtime
// (thread start, the task runner, libc's start-up) and of the backtrace machinery (this library,
// the signal trampoline) are folded: each run of them becomes one line counting the frames,
// unless `show_hidden`. At full verbosity a few lines of source follow each frame whose file is
// readable. With no frames at all the entry list is the line "<empty backtrace>".

#include <span>
#include <string>

#include "backtrace/capture.h"
#include "backtrace/settings.h"
#include "support/panic.h"

namespace kivo::backtrace {

struct PrintOptions {
  bool colour = false;
  Verbosity verbosity = Verbosity::Medium;
  bool show_hidden = false;
};

// The options the environment asks for now (see settings.h).
PrintOptions options_from_env();

// Whether a frame belongs to the runtime or to the backtrace machinery.
bool is_hidden_frame(const Frame& frame);

std::string format_backtrace(std::span<const Frame> frames, const PrintOptions& options);

// "The application panicked (crashed).", the message, the location, then the backtrace of
// `frames` or, at the lowest verbosity, a note saying how to see it.
std::string format_panic_report(const support::PanicInfo& info, std::span<const Frame> frames,
                                const PrintOptions& options);

}  // namespace kivo::backtrace
