#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture_test_util.h"
#include "core/kivo_fs.h"

namespace kivo::core {
namespace {

class FsWriteTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto fs = KivoFs::create(config(), env());
    ASSERT_TRUE(fs.ok()) << fmt::format("{}", fs.error());
    fs_ = std::move(fs).value();
  }
  void TearDown() override {
    fs_.reset();
    CoreTest::TearDown();
  }

  std::string error_of(const support::Result<void, FsError>& r) {
    return r.ok() ? std::string("ok") : fmt::format("{}", r.error());
  }
  InodeAttr attr_of(std::string_view path) {
    auto found = fs_->resolve_path(path);
    EXPECT_TRUE(found.ok()) << path;
    return found.ok() ? found.value().second : InodeAttr{};
  }

  std::shared_ptr<KivoFs> fs_;
};

TEST_F(FsWriteTest, MkdirOneMakesOneDirectoryAndRefusesAnyExistingPath) {
  ASSERT_EQ(error_of(fs_->mkdir_one("/acme/demo/made")), "ok");
  EXPECT_EQ(attr_of("/acme/demo/made").kind, data::EntryKind::Dir);
  EXPECT_EQ(attr_of("/acme/demo/made").perm, 0755);
  for (const char* path : {"/acme/demo/made", "/acme/demo/sub", "/acme/demo/a.txt"}) {
    EXPECT_EQ(error_of(fs_->mkdir_one(path)), fmt::format("path already exists: {}", path));
  }
  EXPECT_EQ(error_of(fs_->mkdir_one("/acme/demo/no/such")), "path not found: /acme/demo/no");
}

TEST_F(FsWriteTest, MkdirAllMakesEveryMissingDirectoryAndAcceptsAnExistingOne) {
  ASSERT_EQ(error_of(fs_->mkdir_all("/acme/demo/sub/x/y/z")), "ok");
  for (const char* path : {"/acme/demo/sub/x", "/acme/demo/sub/x/y", "/acme/demo/sub/x/y/z"}) {
    EXPECT_EQ(attr_of(path).kind, data::EntryKind::Dir) << path;
    EXPECT_EQ(attr_of(path).perm, 0755) << path;
  }
  EXPECT_TRUE(fs_->is_held(attr_of("/acme/demo/sub/x/y/z").ino));
  EXPECT_EQ(error_of(fs_->mkdir_all("/acme/demo/sub")), "ok");
  EXPECT_EQ(error_of(fs_->mkdir(".././acme/demo/sub", true)),
            "path must be absolute, got '.././acme/demo/sub'");
  EXPECT_EQ(error_of(fs_->mkdir_all("/acme/demo/a.txt")), "path already exists: /acme/demo/a.txt");
  EXPECT_EQ(fake_->control().call_count("ApplyOps"), 0u);
}

TEST_F(FsWriteTest, MkdirNotRecursiveIsMkdirOne) {
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p/q", false)), "path not found: /acme/demo/p");
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p", false)), "ok");
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p", false)), "path already exists: /acme/demo/p");
}

}  // namespace
}  // namespace kivo::core
