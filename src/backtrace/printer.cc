/*
 * Turns captured frames into the text of a backtrace and of a panic report. format_backtrace walks
 * the frames in order. Each frame that is_hidden_frame picks adds to a running count, which
 * append_hidden_run writes as one line when the run ends. Every other frame goes through
 * append_frame, which adds append_source_lines at full verbosity. One Painter is built per call
 * from options.colour, and every coloured piece goes through it. format_panic_report writes the
 * header lines and then either a note or the whole format_backtrace output.
 */
#include "backtrace/printer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "support/source_path.h"

namespace kivo::backtrace {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBold = "\x1b[1m";

// Lines of source shown before and after a frame's line at full verbosity.
constexpr int kContextLines = 2;

// Function-name prefixes of the frames that are folded. The task runner and thread start-up are
// the same for every task; this library's own frames, the panic hook's caller and the signal
// trampoline are how the backtrace was taken, not what failed.
constexpr std::array<std::string_view, 19> kHiddenPrefixes = {
    "kivo::backtrace::",
    "kivo::support::report_panic(",
    "kivo::support::detail::TaskCore::",
    "kivo::support::detail::TaskImpl<",
    "kivo::support::detail::Pool::",
    "kivo::support::Runtime::",
    "std::thread::_State_impl<",
    "std::thread::_Invoker<",
    "void std::__invoke_impl<",
    "std::__invoke_result<",
    "std::_Function_handler<",
    "std::function<",
    "execute_native_thread_routine",
    "start_thread",
    "__clone",
    "__libc_start_call_main",
    "__libc_start_main",
    "_start",
    "__restore_rt",
};

// Wraps a piece of text in a colour code and the reset code, or appends it bare when colour is
// off. Because of this, uncoloured output never contains an escape byte.
class Painter {
 public:
  explicit Painter(bool colour) : colour_(colour) {}
  void paint(std::string& out, std::string_view colour, std::string_view text) const {
    if (colour_) {
      out.append(colour).append(text).append(kReset);
    } else {
      out.append(text);
    }
  }

 private:
  bool colour_;
};

void append_source_lines(std::string& out, const Frame& frame, const Painter& painter) {
  if (frame.file.empty() || frame.line <= 0) return;
  std::ifstream in(frame.file);
  if (!in) return;
  const int first = std::max(1, frame.line - kContextLines);
  const int last = frame.line + kContextLines;
  std::string text;
  for (int number = 1; number <= last && std::getline(in, text); ++number) {
    if (number < first) continue;
    // The number is right-aligned in eight columns, then '>' on the frame's own line and a blank
    // elsewhere, then the text: "       2 > two".
    std::string line = fmt::format("{:>8} {} {}", number, number == frame.line ? '>' : ' ', text);
    if (number == frame.line) {
      painter.paint(out, kBold, line);
    } else {
      out.append(line);
    }
    out.push_back('\n');
  }
}

// `index` is the frame's place in the whole captured stack, not among the frames shown, so the
// numbers keep gaps where frames were folded. Names starting with "kivo::" are painted green; all
// other names, and the unknown placeholder, are painted red.
void append_frame(std::string& out, std::size_t index, const Frame& frame,
                  const PrintOptions& options, const Painter& painter) {
  out.append(fmt::format("{:>4}: ", index));
  if (frame.function.empty()) {
    painter.paint(out, kRed, "<unknown>");
  } else {
    bool ours = frame.function.starts_with("kivo::");
    painter.paint(out, ours ? kGreen : kRed, frame.function);
  }
  out.append("\n      at ");
  if (frame.file.empty()) {
    out.append("<unknown source file>");
  } else {
    painter.paint(out, kMagenta, fmt::format("{}:{}", frame.file, frame.line));
  }
  out.push_back('\n');
  // Source lines come only at Full, and only after the "at" line is finished.
  if (options.verbosity == Verbosity::Full) append_source_lines(out, frame, painter);
}

void append_hidden_run(std::string& out, std::size_t count, const Painter& painter) {
  painter.paint(out, kCyan,
                fmt::format("      ⋮ {} {} hidden ⋮", count, count == 1 ? "frame" : "frames"));
  out.push_back('\n');
}

}  // namespace

PrintOptions options_from_env() {
  return PrintOptions{colour_from_env(), verbosity_from_env(), show_hidden_from_env()};
}

// A frame flagged as running in the signal handler is hidden whatever its name. Otherwise a frame
// is hidden when its name starts with one of the prefixes. An empty name matches none of them, so
// frames without symbols stay visible.
bool is_hidden_frame(const Frame& frame) {
  return frame.in_signal_handler ||
         std::any_of(kHiddenPrefixes.begin(), kHiddenPrefixes.end(),
                     [&](std::string_view prefix) { return frame.function.starts_with(prefix); });
}

// The banner is written even when there are no frames; the early return then skips the folding
// loop.
std::string format_backtrace(std::span<const Frame> frames, const PrintOptions& options) {
  Painter painter(options.colour);
  std::string out = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━ BACKTRACE ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
  if (frames.empty()) {
    out.append("<empty backtrace>\n");
    return out;
  }
  // Counts consecutive hidden frames that have not yet been written as a folded line.
  std::size_t hidden_run = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!options.show_hidden && is_hidden_frame(frames[i])) {
      ++hidden_run;
      continue;
    }
    // std::exchange writes the pending count and resets it to zero in one step. Example: frames 0
    // and 1 hidden, then frame 2 shown, gives "2 frames hidden" right before entry 2.
    if (hidden_run > 0) append_hidden_run(out, std::exchange(hidden_run, 0), painter);
    append_frame(out, i, frames[i], options, painter);
  }
  // A run that reaches the end of the stack has no shown frame after it to flush it, so it is
  // written here.
  if (hidden_run > 0) append_hidden_run(out, hidden_run, painter);
  return out;
}

std::string format_panic_report(const support::PanicInfo& info, std::span<const Frame> frames,
                                const PrintOptions& options) {
  Painter painter(options.colour);
  std::string out;
  painter.paint(out, kRed, "The application panicked (crashed).");
  out.append("\nMessage:  ");
  painter.paint(out, kCyan, info.message);
  out.append("\nLocation: ");
  // The location is optional. When present, its file name goes through support::source_path before
  // printing.
  if (info.location != nullptr) {
    painter.paint(out, kMagenta,
                  fmt::format("{}:{}", support::source_path(info.location->file_name()),
                              info.location->line()));
  } else {
    out.append("<unknown>");
  }
  out.append("\n\n");
  // At Minimal the frames are not formatted at all. The note names kBacktraceVar in both sentences
  // through the {0} argument.
  if (options.verbosity == Verbosity::Minimal) {
    out.append(
        fmt::format("Backtrace omitted. Run with {0}=1 environment variable to display it.\n"
                    "Run with {0}=full to include source snippets.\n",
                    kBacktraceVar));
  } else {
    out.append(format_backtrace(frames, options));
  }
  return out;
}

}  // namespace kivo::backtrace
