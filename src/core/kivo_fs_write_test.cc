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
            "invalid argument: path must be absolute, got '.././acme/demo/sub'");
  EXPECT_EQ(error_of(fs_->mkdir_all("/acme/demo/a.txt")), "path already exists: /acme/demo/a.txt");
  EXPECT_EQ(fake_->control().call_count("ApplyOps"), 0u);
}

TEST_F(FsWriteTest, MkdirNotRecursiveIsMkdirOne) {
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p/q", false)), "path not found: /acme/demo/p");
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p", false)), "ok");
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p", false)), "path already exists: /acme/demo/p");
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(FsWriteTest, WriteFileMakesMissingDirectoriesAndReplacesContentWhole) {
  auto read = [&](std::string_view path) {
    auto bytes = fs_->read_file(path);
    EXPECT_TRUE(bytes.ok()) << path << ": " << fmt::format("{}", bytes.error());
    return bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end()) : std::string();
  };
  ASSERT_EQ(error_of(fs_->write_file("/acme/demo/a/b/f", bytes_of("fresh"))), "ok");
  EXPECT_EQ(read("/acme/demo/a/b/f"), "fresh");
  EXPECT_EQ(attr_of("/acme/demo/a/b/f").perm, 0644);
  for (const char* dir : {"/acme/demo/a", "/acme/demo/a/b"}) {
    EXPECT_EQ(attr_of(dir).kind, data::EntryKind::Dir) << dir;
    EXPECT_EQ(attr_of(dir).perm, 0755) << dir;
  }
  ASSERT_EQ(error_of(fs_->write_file("/acme/demo/empty", {})), "ok");
  EXPECT_EQ(attr_of("/acme/demo/empty").size, 0u);

  // Truncated first: a shorter content leaves no tail of the longer one.
  ASSERT_EQ(error_of(fs_->write_file("/acme/demo/a.txt", bytes_of("short"))), "ok");
  EXPECT_EQ(read("/acme/demo/a.txt"), "short");
  EXPECT_EQ(error_of(fs_->write_file("/acme/demo/sub", bytes_of("x"))),
            "path is a directory: /acme/demo/sub");

  ASSERT_EQ(error_of(fs_->append_file("/acme/demo/a.txt", bytes_of("+more"))), "ok");
  EXPECT_EQ(read("/acme/demo/a.txt"), "short+more");
  ASSERT_EQ(error_of(fs_->append_file("/acme/demo/a.txt", {})), "ok");
  EXPECT_EQ(read("/acme/demo/a.txt"), "short+more");
  ASSERT_EQ(error_of(fs_->append_file("/acme/demo/c/new", bytes_of("made"))), "ok");
  EXPECT_EQ(read("/acme/demo/c/new"), "made");
  EXPECT_EQ(error_of(fs_->append_file("/acme/demo", bytes_of("x"))),
            "path is a directory: /acme/demo");
}

}  // namespace
}  // namespace kivo::core
