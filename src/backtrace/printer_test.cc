/*
 * Pins the exact text of backtraces and panic reports, built from hand-made frames. worker_crash
 * gives one stack that has hidden runs at both ends and visible frames in between. Most tests
 * compare whole strings, so a change in layout, numbering or colour codes shows up here.
 */
#include "backtrace/printer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <source_location>
#include <string>
#include <vector>

namespace kivo::backtrace {
namespace {

const std::string kBanner =
    "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━ BACKTRACE ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";

Frame frame(std::string function, std::string file = "", int line = 0) {
  return Frame{0x1000, std::move(function), std::move(file), line};
}

// A crash on a runtime worker: handler machinery above, thread start-up below.
std::vector<Frame> worker_crash() {
  // Its empty name matches no prefix, so only the in_signal_handler flag hides it.
  Frame trampoline = frame("");
  trampoline.in_signal_handler = true;
  // Eight frames. Indices 0 and 1 are hidden, by the library prefix and by the flag. Indices 2 to
  // 4 are shown, since "fuse_reply" and the empty name match no prefix. Indices 5 to 7 are hidden,
  // by the TaskCore prefix, by "start_thread", and by "__clone", which is a prefix of "__clone3".
  return {
      frame("kivo::backtrace::(anonymous namespace)::on_fatal_signal(int, siginfo_t*, void*)"),
      trampoline,
      frame("kivo::core::KivoLL::lookup(unsigned long)", "src/core/kivo_ll_lookup.cc", 84),
      frame("fuse_reply"),
      frame(""),
      frame("kivo::support::detail::TaskCore::run_claimed()", "src/support/runtime.cc", 70),
      frame("start_thread"),
      frame("__clone3"),
  };
}

TEST(Printer, FoldsEachRunOfHiddenFramesAndKeepsTheOthersNumberedInPlace) {
  // Both runs fold, into counts of 2 and 3, and the visible entries keep their stack indices 2, 3
  // and 4.
  EXPECT_EQ(format_backtrace(worker_crash(), PrintOptions{}),
            kBanner +
                "      ⋮ 2 frames hidden ⋮\n"
                "   2: kivo::core::KivoLL::lookup(unsigned long)\n"
                "      at src/core/kivo_ll_lookup.cc:84\n"
                "   3: fuse_reply\n"
                "      at <unknown source file>\n"
                "   4: <unknown>\n"
                "      at <unknown source file>\n"
                "      ⋮ 3 frames hidden ⋮\n");
}

TEST(Printer, ShowsEveryFrameWhenAskedTo) {
  std::string text = format_backtrace(worker_crash(), PrintOptions{.show_hidden = true});
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("   0: kivo::backtrace::"), std::string::npos);
  EXPECT_NE(text.find("   7: __clone3\n"), std::string::npos);
}

TEST(Printer, AnEmptyStackSaysSo) {
  // Colour is on, yet the output has no escape codes, because neither the banner nor the
  // empty-stack line is painted.
  EXPECT_EQ(format_backtrace({}, PrintOptions{.colour = true}), kBanner + "<empty backtrace>\n");
}

TEST(Printer, ColoursOnlyWhenAsked) {
  EXPECT_EQ(format_backtrace(worker_crash(), PrintOptions{}).find('\x1b'), std::string::npos);
  std::string coloured = format_backtrace(worker_crash(), PrintOptions{.colour = true});
  EXPECT_NE(coloured.find("\x1b[32mkivo::core::KivoLL::lookup(unsigned long)\x1b[0m"),
            std::string::npos);
  // The painted piece includes the leading blanks of the folded line, so the colour code comes
  // before the indent.
  EXPECT_NE(coloured.find("\x1b[36m      ⋮ 2 frames hidden ⋮\x1b[0m"), std::string::npos);
}

TEST(Printer, FullVerbosityShowsTheSourceAroundEachReadableFrame) {
  // mkstemp only reserves a unique name. The descriptor is closed, and the file is then rewritten
  // through an ofstream.
  char path[] = "/tmp/kivo_printer_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream source(path);
    source << "one\ntwo\nthree\nfour\nfive\nsix\n";
  }
  // The second frame's file does not exist, so its entry ends after the "at" line with no snippet.
  std::vector<Frame> frames = {frame("kivo::f()", path, 2), frame("g()", "/nonexistent.cc", 9)};
  std::string text = format_backtrace(frames, PrintOptions{.verbosity = Verbosity::Full});
  std::remove(path);
  EXPECT_EQ(text, kBanner + "   0: kivo::f()\n      at " + path +
                      ":2\n"
                      "       1   one\n"
                      "       2 > two\n"
                      "       3   three\n"
                      "       4   four\n"
                      "   1: g()\n"
                      "      at /nonexistent.cc:9\n");
}

TEST(PanicReport, AtTheLowestVerbosityANoteReplacesTheBacktrace) {
  // The location is taken on this line, and the expected text is built from where.line().
  const std::source_location where = std::source_location::current();
  std::string text =
      format_panic_report(support::PanicInfo{"period must be non-zero", &where}, worker_crash(),
                          PrintOptions{.verbosity = Verbosity::Minimal});
  EXPECT_EQ(text,
            "The application panicked (crashed).\n"
            "Message:  period must be non-zero\n"
            "Location: src/backtrace/printer_test.cc:" +
                std::to_string(where.line()) +
                "\n\n"
                "Backtrace omitted. Run with KIVO_BACKTRACE=1 environment variable to "
                "display it.\n"
                "Run with KIVO_BACKTRACE=full to include source snippets.\n");
}

TEST(PanicReport, ShowsTheBacktraceAboveTheLowestVerbosity) {
  std::string text = format_panic_report(support::PanicInfo{"boom", nullptr}, worker_crash(),
                                         PrintOptions{.verbosity = Verbosity::Medium});
  // A null location prints "<unknown>". Above Minimal, the report ends with exactly the backtrace
  // text.
  EXPECT_EQ(text, "The application panicked (crashed).\nMessage:  boom\nLocation: <unknown>\n\n" +
                      format_backtrace(worker_crash(), PrintOptions{}));
}

}  // namespace
}  // namespace kivo::backtrace
