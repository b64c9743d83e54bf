#pragma once
// What the environment says about printing backtraces: colour, verbosity and hidden frames.
//
// Colour: none when NO_COLOR is set, colour when FORCE_COLOR is set, otherwise colour exactly when
// standard error is a terminal. A variable whose value is not valid UTF-8 counts as not set; an
// empty value counts as set.
//
// Verbosity: KIVO_BACKTRACE unset gives the lowest (a panic report shows a note instead of the
// frames), "full" the full one (frames with a few source lines each), any other value the medium
// one (frames only). KIVO_LIB_BACKTRACE is the same kind of variable for backtraces that this
// library prints of its own accord; when set it takes precedence over KIVO_BACKTRACE.
//
// KIVO_BACKTRACE_SHOW_HIDDEN, when set, shows the runtime's and the backtrace machinery's frames
// instead of folding them.

#include <optional>
#include <string_view>

namespace kivo::backtrace {

inline constexpr const char* kBacktraceVar = "KIVO_BACKTRACE";
inline constexpr const char* kLibBacktraceVar = "KIVO_LIB_BACKTRACE";
inline constexpr const char* kShowHiddenVar = "KIVO_BACKTRACE_SHOW_HIDDEN";

enum class Verbosity { Minimal, Medium, Full };

// The value of an environment variable as this library reads it: nullopt when it is unset or not
// valid UTF-8. Only reads the environment (no allocation), so a signal handler may call it.
std::optional<std::string_view> env_text(const char* name);

// The colour rule on given inputs (nullopt: the variable is not set).
bool colour_wanted(std::optional<std::string_view> no_color,
                   std::optional<std::string_view> force_color, bool stderr_is_terminal);
// The colour rule on this process's environment and file descriptor 2.
bool colour_from_env();

// The verbosity that a variable's value stands for (nullopt: unset).
Verbosity verbosity_of(std::optional<std::string_view> value);
// The verbosity for this library's backtraces: KIVO_LIB_BACKTRACE if set, else KIVO_BACKTRACE.
Verbosity verbosity_from_env();

bool show_hidden_from_env();

}  // namespace kivo::backtrace
