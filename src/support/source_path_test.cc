/*
 * Checks that source_path strips the project root from this test's own compiled name and returns a
 * system header's absolute path unchanged.
 */
#include "support/source_path.h"

#include <gtest/gtest.h>

#include <source_location>

namespace kivo::support {
namespace {

TEST(SourcePath, ProjectFilesAreNamedFromTheRoot) {
  const std::string_view here = std::source_location::current().file_name();
  EXPECT_EQ(source_path(here), "src/support/source_path_test.cc");
  EXPECT_EQ(source_path("/usr/include/c++/12/bits/stl_vector.h"),
            "/usr/include/c++/12/bits/stl_vector.h");
}

}  // namespace
}  // namespace kivo::support
