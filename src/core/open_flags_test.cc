/*
 * Checks the text form through the fmt formatter and the pretty layout, and pins a few flag values
 * and contains().
 */
#include "core/open_flags.h"

#include <gtest/gtest.h>

namespace kivo::core {
namespace {

TEST(OpenFlagsTest, TextForm) {
  struct Case {
    std::uint32_t bits;
    const char* text;
  };
  // 0x601 | 0x40000 shows the table order putting TRUNC before CREAT and the unnamed bit coming
  // last in hex.
  const Case cases[] = {
      {0x0, "OpenFlags(0x0)"},
      {0x202, "OpenFlags(RDWR | CREAT)"},
      {0x40000, "OpenFlags(0x40000)"},
      {0x601 | 0x40000, "OpenFlags(WRONLY | TRUNC | CREAT | 0x40000)"},
      {0x1100000, "OpenFlags(CLOEXEC | DIRECTORY)"},
      {0x3, "OpenFlags(WRONLY | RDWR)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", OpenFlags(c.bits)), c.text) << c.bits;
  }
  EXPECT_EQ(debug_string(OpenFlags(0x8), true), "OpenFlags(\n    APPEND,\n)");
}

TEST(OpenFlagsTest, ValuesAndContains) {
  EXPECT_EQ(OpenFlags::TRUNC, 0x400u);
  EXPECT_EQ(OpenFlags::DSYNC, 0x400000u);
  // 0x602 includes TRUNC's 0x400 bit; 0x202 does not.
  EXPECT_TRUE(OpenFlags(0x602).contains(OpenFlags::TRUNC));
  EXPECT_FALSE(OpenFlags(0x202).contains(OpenFlags::TRUNC));
}

}  // namespace
}  // namespace kivo::core
