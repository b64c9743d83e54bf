#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

TEST_F(FsWriteTest, MkdirAllThroughAFileIsRefusedAsAnExistingPath) {
  // A stored file, a link to one, an ignored stored file, and a file two levels above the end.
  for (const char* path : {"/acme/demo/a.txt/x", "/acme/demo/link/x", "/acme/demo/debug.log/x",
                           "/acme/demo/sub/deep/c.txt/x/y"}) {
    EXPECT_EQ(error_of(fs_->mkdir_all(path)), fmt::format("path already exists: {}", path));
  }
  // Nothing was made below the files.
  for (const char* file : {"a.txt", "debug.log", "sub/deep/c.txt"}) {
    EXPECT_EQ(fs_->ll()->ephemeral_heap.resolve("acme", "demo", file), nullptr) << file;
  }
}

TEST_F(FsWriteTest, NamesUnderAFileAreRefusedAndNothingIsMade) {
  // A stored file, a link to one, and an ignored stored file as the parent.
  for (const char* file : {"/acme/demo/a.txt", "/acme/demo/link", "/acme/demo/debug.log"}) {
    const std::string below = fmt::format("{}/x", file);
    const std::string refusal = fmt::format("path is not a directory: {}", file);
    EXPECT_EQ(error_of(fs_->mkdir_one(below)), refusal);
    EXPECT_EQ(error_of(fs_->symlink("a.txt", below)), refusal);
    EXPECT_EQ(error_of(fs_->rename("/acme/demo/sub/b.txt", below)), refusal);
    EXPECT_FALSE(fs_->resolve_path(below).ok()) << below;
  }
  EXPECT_EQ(attr_of("/acme/demo/sub/b.txt").kind, data::EntryKind::File);
  EXPECT_EQ(attr_of("/acme/demo/a.txt").kind, data::EntryKind::File);
  EXPECT_EQ(fake_->control().call_count("ApplyOps"), 0u);
}

TEST_F(FsWriteTest, MkdirNotRecursiveIsMkdirOne) {
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p/q", false)), "path not found: /acme/demo/p");
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p", false)), "ok");
  EXPECT_EQ(error_of(fs_->mkdir("/acme/demo/p", false)), "path already exists: /acme/demo/p");
}

using testing::bytes_of;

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

// Appends and writes to one file, from many threads at once: every append lands once, and the
// writes leave one whole content, whether the file existed or was made by the first of them.
TEST_F(FsWriteTest, ConcurrentAppendsAllLandAndConcurrentWritesLeaveOneContent) {
  constexpr int kThreads = 8;
  auto read = [&](std::string_view path) {
    auto bytes = fs_->read_file(path);
    return bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end()) : std::string();
  };
  auto run = [&](auto op) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(op, i);
    for (std::thread& t : threads) t.join();
  };
  for (const char* path : {"/acme/demo/a.txt", "/acme/demo/appended"}) {
    const std::string before = read(path);
    run([&](int i) { EXPECT_EQ(error_of(fs_->append_file(path, bytes_of(std::to_string(i)))), "ok"); });
    std::string added = read(path).substr(before.size());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, "01234567") << path;
  }
  std::vector<std::string> contents;
  for (int i = 0; i < kThreads; ++i) contents.push_back(std::string(kThreads - i, char('a' + i)));
  for (const char* path : {"/acme/demo/a.txt", "/acme/demo/written"}) {
    run([&](int i) { EXPECT_EQ(error_of(fs_->write_file(path, bytes_of(contents[i]))), "ok"); });
    EXPECT_NE(std::find(contents.begin(), contents.end(), read(path)), contents.end()) << path;
  }
}

}  // namespace
}  // namespace kivo::core
