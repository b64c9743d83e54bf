/*
 * Reads this process's environment into the printing settings. Every variable is read through
 * env_text, which gives nullopt both when the variable is unset and when its value is not UTF-8.
 * The rules themselves (colour_wanted, verbosity_of) take their inputs as arguments. The
 * *_from_env functions only gather those inputs and call them.
 */
#include "backtrace/settings.h"

#include <unistd.h>

#include <cstdlib>

#include "support/text.h"

namespace kivo::backtrace {

std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!support::is_utf8(text)) return std::nullopt;
  return text;
}

bool colour_wanted(std::optional<std::string_view> no_color,
                   std::optional<std::string_view> force_color, bool stderr_is_terminal) {
  if (no_color) return false;
  if (force_color) return true;
  return stderr_is_terminal;
}

bool colour_from_env() {
  // File descriptor 2 is standard error; isatty returns 1 only for a terminal.
  return colour_wanted(env_text("NO_COLOR"), env_text("FORCE_COLOR"), isatty(2) == 1);
}

Verbosity verbosity_of(std::optional<std::string_view> value) {
  if (!value) return Verbosity::Minimal;
  return *value == "full" ? Verbosity::Full : Verbosity::Medium;
}

Verbosity verbosity_from_env() {
  // When KIVO_LIB_BACKTRACE is set to any value, KIVO_BACKTRACE is not read. So "1" there gives
  // Medium even when KIVO_BACKTRACE is "full".
  if (auto lib = env_text(kLibBacktraceVar)) return verbosity_of(lib);
  return verbosity_of(env_text(kBacktraceVar));
}

// Any value counts, an empty one included; only unset or non-UTF-8 leaves frames folded.
bool show_hidden_from_env() { return env_text(kShowHiddenVar).has_value(); }

}  // namespace kivo::backtrace
