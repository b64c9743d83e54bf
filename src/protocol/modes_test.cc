#include "protocol/modes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kivo::protocol {
namespace {

// The two forms name the same modes: a tree entry's mode is the octal form's digits read as a
// decimal number, and every permission is the low bits of its mode. The octal form's values are
// those the service's operations take (0100644 is 33188).
TEST(Modes, TheTwoFormsAgree) {
  struct Case {
    std::uint32_t tree;
    std::uint32_t octal;
  } cases[] = {
      {tree_mode::kFile, file_mode::kFile}, {tree_mode::kExec, file_mode::kExec},
      {tree_mode::kLink, 0120000},          {tree_mode::kDir, 0040000},
      {tree_mode::kSubmodule, 0160000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::to_string(c.tree), fmt::format("{:o}", c.octal));
  }
  EXPECT_EQ(file_mode::kFile, 33188u);
  EXPECT_EQ(file_mode::kExec, 33261u);
  EXPECT_EQ(file_mode::kFile & 0777, file_mode::kFilePerm);
  EXPECT_EQ(file_mode::kExec & 0777, file_mode::kExecPerm);
  EXPECT_EQ(file_mode::kFilePerm & file_mode::kExecBits, 0u);
  EXPECT_EQ(file_mode::kExecPerm & file_mode::kExecBits, file_mode::kExecBits);
}

}  // namespace
}  // namespace kivo::protocol
