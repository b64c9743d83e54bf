#include "data/cache/own_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir_for_tests.h"

namespace kivo::data::cache {
namespace {

// A link at the name is refused even when it leads to a directory of this user's: whoever planted
// it would choose where the files made in it go.
TEST(OwnSubdir, ALinkToADirectoryOfThisUserIsRefused) {
  support::TempDirForTests dir;
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "blobs");
  auto parent = open_trusted_dir(dir.path());
  ASSERT_TRUE(parent.ok()) << parent.error().text();
  auto sub = open_own_subdir(parent->get(), "blobs");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().text(), "a symbolic link");
}

}  // namespace
}  // namespace kivo::data::cache
