#include "backtrace/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::backtrace {
namespace {

[[gnu::noinline]] std::vector<Frame> capture_here() {
  std::vector<Frame> frames = capture_frames();
  asm volatile("");  // keeps the call above from becoming a tail call
  return frames;
}

TEST(Capture, NamesThisFunctionWithItsSourceFileAndLine) {
  std::vector<Frame> frames = capture_here();
  bool found = false;
  for (const Frame& f : frames) {
    if (f.function.find("kivo::backtrace::(anonymous namespace)::capture_here()") == 0) {
      found = true;
      EXPECT_TRUE(f.file.ends_with("backtrace/capture_test.cc")) << f.file;
      EXPECT_EQ(f.line, 12);
    }
  }
  EXPECT_TRUE(found);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.front().function.find("capture_frames"), std::string::npos);
}

TEST(Capture, StopsAtTheRoomGiven) {
  std::uintptr_t addresses[2];
  EXPECT_EQ(capture_addresses(addresses), 2U);
}

}  // namespace
}  // namespace kivo::backtrace
