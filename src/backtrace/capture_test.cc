#include "backtrace/capture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::backtrace {
namespace {

// The line of the call to capture_frames below.
constexpr int kCallLine = __LINE__ + 3;

[[gnu::noinline]] std::vector<Frame> capture_here() {
  std::vector<Frame> frames = capture_frames();
  asm volatile("");  // keeps the call above from becoming a tail call
  return frames;
}

// The line of the call to capture_addresses below.
constexpr int kAddressesCallLine = __LINE__ + 4;

[[gnu::noinline]] std::vector<Frame> addresses_here() {
  std::uintptr_t addresses[8];
  const std::size_t count = capture_addresses(addresses);
  asm volatile("");
  return symbolise(std::span<const std::uintptr_t>(addresses, count));
}

// Whether capture_addresses is inlined into capture_frames is the optimiser's choice, so the
// machinery's own frames are one or two; capture_frames is always its own function (another
// translation unit) and always the frame just inside capture_here.
TEST(Capture, NamesThisFunctionWithItsSourceFileAndLine) {
  std::vector<Frame> frames = capture_here();
  std::size_t here = 0;
  const std::string_view name = "kivo::backtrace::(anonymous namespace)::capture_here()";
  while (here < frames.size() && frames[here].function.find(name) != 0) {
    ++here;
  }
  ASSERT_LT(here, frames.size()) << "capture_here not among the frames";
  EXPECT_TRUE(frames[here].file.ends_with("backtrace/capture_test.cc")) << frames[here].file;
  EXPECT_EQ(frames[here].line, kCallLine);

  ASSERT_GE(here, 1U);
  EXPECT_EQ(frames[here - 1].function.find("kivo::backtrace::capture_frames("), 0U)
      << frames[here - 1].function;
  for (std::size_t i = 0; i < here; ++i) {
    EXPECT_EQ(frames[i].function.find("kivo::backtrace::capture_"), 0U) << frames[i].function;
    EXPECT_TRUE(frames[i].file.ends_with("backtrace/capture.cc")) << frames[i].file;
    EXPECT_GT(frames[i].line, 0) << frames[i].function;
  }
}

// Called from another translation unit, capture_addresses is a frame of its own whatever the
// optimiser does, and the first one: no frame of the caller's is dropped or added.
TEST(Capture, TheInnermostFrameIsTheCaptureItself) {
  std::vector<Frame> frames = addresses_here();
  ASSERT_GE(frames.size(), 2U);
  EXPECT_EQ(frames[0].function.find("kivo::backtrace::capture_addresses("), 0U)
      << frames[0].function;
  EXPECT_EQ(frames[1].function.find("kivo::backtrace::(anonymous namespace)::addresses_here()"), 0U)
      << frames[1].function;
  EXPECT_EQ(frames[1].line, kAddressesCallLine);
}

TEST(Capture, StopsAtTheRoomGiven) {
  std::uintptr_t addresses[2];
  EXPECT_EQ(capture_addresses(addresses), 2U);
}

}  // namespace
}  // namespace kivo::backtrace

namespace kivo::backtrace {
namespace {

// The crash report folds what lies above the interrupted instruction (the handler and the signal
// trampoline) and never the faulting frame or its callers.
TEST(Capture, OnlyFramesAboveTheInterruptedOneAreTheSignalHandlers) {
  const struct {
    std::vector<std::uintptr_t> addresses;
    std::uintptr_t interrupted;
    std::vector<bool> handler;
  } cases[] = {
      {{0x10, 0x20, 0x30, 0x40}, 0x30, {true, true, false, false}},
      {{0x10, 0x20, 0x30}, 0x10, {false, false, false}},
      {{0x10, 0x20, 0x30}, 0x30, {true, true, false}},
      {{0x10, 0x20, 0x30}, 0x99, {false, false, false}},
      {{0x10, 0x30, 0x20, 0x30}, 0x30, {true, false, false, false}},
      {{}, 0x10, {}},
  };
  for (const auto& c : cases) {
    std::vector<Frame> frames;
    for (std::uintptr_t address : c.addresses) {
      Frame frame;
      frame.address = address;
      frames.push_back(frame);
    }
    mark_signal_handler_frames(frames, c.interrupted);
    std::vector<bool> handler;
    for (const Frame& frame : frames) handler.push_back(frame.in_signal_handler);
    EXPECT_EQ(handler, c.handler) << "interrupted at " << c.interrupted;
  }
}

}  // namespace
}  // namespace kivo::backtrace
