#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_fs.h"
#include "core/kivo_ll_for_test.h"
#include "core/kivo_ll_state.h"
#include "core/write_wal.h"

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
  // The file's content, or the error's text.
  std::string read_text(std::string_view path) {
    auto bytes = fs_->read_file(path);
    return bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end())
                      : fmt::format("{}", bytes.error());
  }
  // Reads and stats `path` (so its names are bound and its blob cached), runs `change`, then
  // reads and stats it again: what a name read before the change answers after it.
  std::pair<std::string, support::Result<InodeAttr, FsError>> read_across(
      std::string_view path, const std::function<void()>& change) {
    (void)read_text(path);
    (void)fs_->stat(path, true);
    change();
    std::string content = read_text(path);
    return {std::move(content), fs_->stat(path, true)};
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
    EXPECT_EQ(ll_state(fs_->ll()).heap_tree.heap().resolve("acme", "demo", file), nullptr) << file;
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
    run([&](int i) {
      EXPECT_EQ(error_of(fs_->append_file(path, bytes_of(std::to_string(i)))), "ok");
    });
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

// One name reached through a link to its directory and through the directory's own path is one
// name: appends through both all land, and directories made through both are one directory.
TEST_F(FsWriteTest, ANameReachedThroughALinkToItsDirectoryIsLockedAsOne) {
  ASSERT_EQ(error_of(fs_->symlink("sub", "/acme/demo/l")), "ok");
  constexpr int kThreads = 8;
  auto run = [&](auto op) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(op, i);
    for (std::thread& t : threads) t.join();
  };
  auto via = [](int i, std::string_view name) {
    return fmt::format("/acme/demo/{}/{}", i % 2 ? "l" : "sub", name);
  };
  // A stored file, and names made by the first append, in rounds so that the threads meet.
  std::vector<std::string> names = {"b.txt"};
  for (int round = 0; round < 10; ++round) names.push_back(fmt::format("new{}", round));
  for (const std::string& name : names) {
    const std::string before = read_text("/acme/demo/sub/" + name);
    run([&](int i) {
      EXPECT_EQ(error_of(fs_->append_file(via(i, name), bytes_of(std::to_string(i)))), "ok");
    });
    std::string text = read_text("/acme/demo/sub/" + name);
    std::string added = name == "b.txt" ? text.substr(before.size()) : text;
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, "01234567") << name << ": '" << text << "'";
  }
  // Each thread makes its own directory below the contested one: none may be lost.
  for (int round = 0; round < 10; ++round) {
    const std::string dir = fmt::format("dir{}", round);
    run([&](int i) {
      const std::string path = via(i, fmt::format("{}/{}", dir, i));
      EXPECT_EQ(error_of(fs_->mkdir_all(path)), "ok") << path;
    });
    auto below = fs_->readdir("/acme/demo/sub/" + dir);
    ASSERT_TRUE(below.ok());
    std::sort(below->begin(), below->end());
    EXPECT_EQ(fmt::format("{}", fmt::join(*below, ",")), "0,1,2,3,4,5,6,7") << dir;
  }
}

// A change to the namespace, the path read across it and what the read must give then.
struct ChangeCase {
  const char* what;
  std::function<void()> change;
  const char* path;
  const char* content;  // or the error text
};

// A name read once is answered from its record afterwards; every change made since is seen
// by the next read and stat, whether it left the record, replaced it or unbound the name.
TEST_F(FsWriteTest, ANameReadBeforeIsReadAgainAsEveryChangeLeftIt) {
  const ChangeCase cases[] = {
      {"written",
       [&] { ASSERT_EQ(error_of(fs_->write_file("/acme/demo/a.txt", bytes_of("new"))), "ok"); },
       "/acme/demo/a.txt", "new"},
      {"moved onto",
       [&] { ASSERT_EQ(error_of(fs_->rename("/acme/demo/sub/b.txt", "/acme/demo/run.sh")), "ok"); },
       "/acme/demo/run.sh", "bb"},
      {"moved away", [] {}, "/acme/demo/sub/b.txt", "path not found: /acme/demo/sub/b.txt"},
      {"written, then flushed by a move",
       [&] {
         ASSERT_EQ(error_of(fs_->write_file("/acme/demo/a.txt", bytes_of("flushed"))), "ok");
         ASSERT_EQ(error_of(fs_->rename("/acme/demo/a.txt", "/acme/demo/moved.txt")), "ok");
         ASSERT_EQ(error_of(fs_->write_file("/acme/demo/a.txt", bytes_of("again"))), "ok");
       },
       "/acme/demo/moved.txt", "flushed"},
      {"made again after the move", [] {}, "/acme/demo/a.txt", "again"},
      {"removed", [&] { ASSERT_EQ(error_of(fs_->rm("/acme/demo/moved.txt", false, false)), "ok"); },
       "/acme/demo/moved.txt", "path not found: /acme/demo/moved.txt"},
      {"link pointed elsewhere",
       [&] {
         ASSERT_EQ(error_of(fs_->rm("/acme/demo/link", false, false)), "ok");
         ASSERT_EQ(error_of(fs_->symlink("run.sh", "/acme/demo/link")), "ok");
       },
       "/acme/demo/link", "bb"},
  };
  for (const ChangeCase& c : cases) {
    auto [content, attr] = read_across(c.path, c.change);
    EXPECT_EQ(content, c.content) << c.what;
    if (attr.ok()) {
      EXPECT_EQ(attr.value().size, std::string_view(c.content).size()) << c.what;
    } else {
      EXPECT_EQ(fmt::format("{}", attr.error()), c.content) << c.what;
    }
  }
}

// A read by a peek holds nothing on the record: when a flush re-points the record at a newer
// blob and the record then goes (with its clean log entry) before the read asks the log, the
// peeked blob is stale, and the read must give way to the full path.
TEST_F(FsWriteTest, APeekedBlobIsNotReadOnceAFlushMovedTheRecordOn) {
  const std::string path = "/acme/demo/a.txt";
  const std::vector<std::uint8_t> first = fs_->read_file(path).value();
  ASSERT_EQ(std::string(first.begin(), first.end()), "hello world!");
  auto [dir, dir_attr] = fs_->resolve_path("/acme/demo").value();
  const std::optional<PeekedChild> peeked = fs_->ll().peek_child(dir.ino(), "a.txt");
  ASSERT_TRUE(peeked && peeked->blob);
  const std::uint64_t n = peeked->attr.ino;
  ASSERT_EQ(error_of(fs_->write_file(path, bytes_of("newer"))), "ok");
  ASSERT_TRUE(fs_->ll().write_log()->flush_waiting(n).ok());
  // Flushed and released: the record and its clean entry are gone, or the record holds the new
  // blob.
  auto read = fs_->ll().read_peeked(n, "acme", "demo", *peeked->blob, peeked->attr.size);
  EXPECT_FALSE(read.has_value());
  auto again = fs_->read_file(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::string(again.value().begin(), again.value().end()), "newer");
}

// The same for the changes that reach a bound name from elsewhere: a truncation or a mode change
// through the inode layer, a directory removed and made again, another client's commit that our
// next write brings back, and a switch to another change.
TEST_F(FsWriteTest, ANameReadBeforeFollowsTruncationsRemoteTreesAndSwitches) {
  auto read = [&](std::string_view path) { return read_text(path); };
  auto setattr = [&](std::string_view path, std::optional<std::uint32_t> mode,
                     std::optional<std::uint64_t> size) {
    auto [h, attr] = fs_->resolve_path(path).value();
    ASSERT_TRUE(fs_->ll().setattr(h, mode, size, std::nullopt, std::nullopt).ok()) << path;
  };
  // A write of a.txt, flushed: the first forks the writable change, each brings back new trees.
  auto write_a = [&](std::string_view content) {
    ASSERT_EQ(error_of(fs_->write_file("/acme/demo/a.txt", bytes_of(content))), "ok");
    ASSERT_TRUE(fs_->ll().write_log()->flush_waiting(attr_of("/acme/demo/a.txt").ino).ok());
  };
  auto remote = [&](const char* path, const char* content) {
    const auto change = fs_->current_change("acme", "demo");
    ASSERT_TRUE(change.ok()) << fmt::format("{}", change.error());
    ASSERT_TRUE(fake_->store()
                    .add_commit(*fake_->store().repo_id("acme", "demo"), change->first.bytes(),
                                {fake::ModifyFileOp{path, std::string(content)}}, "elsewhere")
                    .ok());
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* path;
    const char* content;
    std::uint16_t perm;
  };
  const Case cases[] = {
      {"truncated", [&] { setattr("/acme/demo/a.txt", std::nullopt, 5); }, "/acme/demo/a.txt",
       "hello", 0644},
      {"made executable", [&] { setattr("/acme/demo/a.txt", 0755, std::nullopt); },
       "/acme/demo/a.txt", "hello", 0755},
      {"directory removed and made again",
       [&] {
         ASSERT_EQ(error_of(fs_->rm("/acme/demo/sub/deep", true, false)), "ok");
         ASSERT_EQ(error_of(fs_->mkdir_one("/acme/demo/sub/deep")), "ok");
         ASSERT_EQ(error_of(fs_->write_file("/acme/demo/sub/deep/c.txt", bytes_of("again"))), "ok");
       },
       "/acme/demo/sub/deep/c.txt", "again", 0644},
      {"changed elsewhere in the repository root, then brought back by a write",
       [&] {
         write_a("forked");
         remote("run.sh", "remote");
         write_a("back");
       },
       "/acme/demo/run.sh", "remote", 0755},
      {"changed elsewhere two directories down, then brought back by a write",
       [&] {
         (void)read("/acme/demo/sub/b.txt");  // sub stays held with the tree it was read from
         remote("sub/b.txt", "remote b");
         write_a("back again");
       },
       "/acme/demo/sub/b.txt", "remote b", 0644},
  };
  for (const Case& c : cases) {
    auto [content, attr] = read_across(c.path, c.change);
    EXPECT_EQ(content, c.content) << c.what;
    ASSERT_TRUE(attr.ok()) << c.what;
    EXPECT_EQ(attr.value().size, std::string_view(c.content).size()) << c.what;
    EXPECT_EQ(attr.value().perm, c.perm) << c.what;
  }
}

// A directory path read before is answered in one look (DirPathCache) until anything on it
// changes: every case reads its path twice, checks that its directories are remembered, changes
// the namespace and reads again. A stale answer would read another directory's file or a removed
// one.
TEST_F(FsWriteTest, ADeepPathReadBeforeIsWalkedAgainAfterAnyChangeOnIt) {
  auto ok = [&](const support::Result<void, FsError>& r) { ASSERT_EQ(error_of(r), "ok"); };
  auto write = [&](std::string_view path, std::string_view content) {
    ok(fs_->write_file(path, bytes_of(content)));
  };
  // Another client's commit on the current change, brought back by a flushed write of ours.
  auto remote = [&](fake::FileOp op) {
    write("/acme/demo/a.txt", "forked");  // the first write forks the writable change
    ASSERT_TRUE(fs_->ll().write_log()->flush_waiting(attr_of("/acme/demo/a.txt").ino).ok());
    const auto change = fs_->current_change("acme", "demo");
    ASSERT_TRUE(change.ok()) << fmt::format("{}", change.error());
    ASSERT_TRUE(fake_->store()
                    .add_commit(*fake_->store().repo_id("acme", "demo"), change->first.bytes(),
                                {std::move(op)}, "elsewhere")
                    .ok());
    write("/acme/demo/a.txt", "back");
    ASSERT_TRUE(fs_->ll().write_log()->flush_waiting(attr_of("/acme/demo/a.txt").ino).ok());
  };
  const ChangeCase cases[] = {
      {"a stored directory on the path renamed away",
       [&] { ok(fs_->rename("/acme/demo/sub/deep", "/acme/demo/sub/moved")); },
       "/acme/demo/sub/deep/c.txt", "path not found: /acme/demo/sub/deep/c.txt"},
      {"the renamed directory, at its new name", [] {}, "/acme/demo/sub/moved/c.txt", "ccc"},
      {"another directory renamed onto the path",
       [&] {
         write("/acme/demo/y/z/c.txt", "from y");
         ok(fs_->rm("/acme/demo/sub/moved", true, false));
         ok(fs_->rename("/acme/demo/y/z", "/acme/demo/sub/moved"));
       },
       "/acme/demo/sub/moved/c.txt", "from y"},
      {"a local directory on the path removed and made again",
       [&] {
         ok(fs_->rm("/acme/demo/sub/moved", true, false));
         write("/acme/demo/sub/moved/c.txt", "again");
       },
       "/acme/demo/sub/moved/c.txt", "again"},
      {"a directory on the path replaced by a file",
       [&] {
         ok(fs_->rm("/acme/demo/sub/moved", true, false));
         write("/acme/demo/sub/moved", "a file");
       },
       "/acme/demo/sub/moved/c.txt", "path is not a directory: /acme/demo/sub/moved"},
      {"an upper directory renamed away",
       [&] {
         write("/acme/demo/u/v/w/f.txt", "deep");
         (void)read_text("/acme/demo/u/v/w/f.txt");
         ok(fs_->rename("/acme/demo/u", "/acme/demo/u2"));
       },
       "/acme/demo/u/v/w/f.txt", "path not found: /acme/demo/u/v/w/f.txt"},
      {"a file under the moved upper directory", [] {}, "/acme/demo/u2/v/w/f.txt", "deep"},
      {"a file changed elsewhere below a remembered directory, brought back (new trees)",
       [&] {
         remote(fake::ModifyFileOp{"sub/b.txt", std::string("remote b")});
       },
       "/acme/demo/sub/b.txt", "remote b"},
      {"a switch to a change without the directory",
       [&] {
         ASSERT_TRUE(
             fs_->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
       },
       "/acme/demo/u2/v/w/f.txt", "path not found: /acme/demo/u2/v/w/f.txt"},
      {"a switch to a change with the directory", [] {}, "/acme/demo/sub/deep/c.txt", "ccc"},
  };
  for (const ChangeCase& c : cases) {
    const std::string path = c.path;
    const std::string dirs = path.substr(1, path.rfind('/') - 1);
    // Read twice: the first read may ask for a prefetch walk, and a path is remembered only once
    // no walk along it was asked for.
    (void)read_text(path);
    wait_prefetch_idle(fs_->ll());
    const std::string before = read_text(path);
    if (before.find("not found") == std::string::npos &&
        before.find("not a directory") == std::string::npos) {
      EXPECT_TRUE(fs_->ll().remembered_dir_path(dirs)) << c.what;
    }
    auto [content, attr] = read_across(path, c.change);
    EXPECT_EQ(content, c.content) << c.what;
    if (attr.ok()) {
      EXPECT_EQ(attr.value().size, std::string_view(c.content).size()) << c.what;
    } else {
      EXPECT_EQ(fmt::format("{}", attr.error()), c.content) << c.what;
    }
    // The same through a walk (listing the directory) and after the answer was remembered again.
    EXPECT_EQ(read_text(path), c.content) << c.what;
  }
}

// A switch to another change answers every name read before from the new change's trees, a
// conflicted file at the size of its rendering.
TEST_F(FsWriteTest, ANameReadBeforeASwitchIsReadFromTheNewChange) {
  for (const char* path : {"/acme/demo/a.txt", "/acme/demo/sub/b.txt"}) {
    ASSERT_TRUE(fs_->read_file(path).ok()) << path;
    ASSERT_TRUE(fs_->stat(path, true).ok()) << path;
  }
  ASSERT_TRUE(fs_->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
  auto a = fs_->read_file("/acme/demo/a.txt");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::string(a.value().begin(), a.value().end()), "changed");
  EXPECT_EQ(fs_->stat("/acme/demo/a.txt", true).value().size, 7u);
  auto b = fs_->read_file("/acme/demo/sub/b.txt");
  ASSERT_TRUE(b.ok());
  EXPECT_NE(std::string(b.value().begin(), b.value().end()), "bb");
  EXPECT_EQ(fs_->stat("/acme/demo/sub/b.txt", true).value().size, b.value().size());
}

// Readers of one file, answered from its record, against a writer and the sweeper flushing its
// writes. A whole-file write replaces the content in one step: a read sees one content (or, sized
// by an earlier content's length, its start), never bytes of two contents at once and never an
// empty file; and once a write is acknowledged, the writer reads back what it wrote.
TEST_F(FsWriteTest, ReadsOfABoundFileRaceItsWritesAndFlushes) {
  const std::string path = "/acme/demo/a.txt";
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) contents.push_back(std::string(100 + 37 * i, char('a' + i)));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto bytes = fs_->read_file(path);
        // Between the two moves below the name is unbound.
        if (!bytes.ok() && fmt::format("{}", bytes.error()) == "path not found: " + path) continue;
        const std::string got = bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end())
                                           : fmt::format("{}", bytes.error());
        const bool one_content =
            got == "hello world!" ||
            (got.find_first_not_of(got[0]) == std::string::npos && got[0] >= 'a' &&
             got[0] < 'a' + static_cast<char>(contents.size()));
        if (!one_content && bad++ == 0) {
          if (got.empty()) {
            ADD_FAILURE() << "read an empty file";
            continue;
          }
          const std::size_t other = got.find_first_not_of(got[0]);
          ADD_FAILURE() << "read " << got.size() << " bytes: '" << got[0] << "' up to " << other
                        << ", then '" << got[other] << "'";
        }
      }
    });
  }
  for (int round = 0; round < 60; ++round) {
    const std::string& c = contents[round % contents.size()];
    ASSERT_EQ(error_of(fs_->write_file(path, bytes_of(c))), "ok");
    auto back = fs_->read_file(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::string(back.value().begin(), back.value().end()), c) << round;
    if (round % 10 == 9) {
      // A move flushes the file and binds it under another name; moving it back binds it again.
      ASSERT_EQ(error_of(fs_->rename(path, "/acme/demo/away.txt")), "ok");
      ASSERT_EQ(error_of(fs_->rename("/acme/demo/away.txt", path)), "ok");
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Sends what the instance buffered, as the sweeper would.
void flush_all(const KivoFs& fs) {
  std::shared_ptr<WriteWal> wal = fs.ll().write_log();
  ASSERT_EQ(wal->flush_all_dirty(), 0u);
}

// A whole-file write replaces the content without reading the one it replaces.
TEST_F(FsWriteTest, AWholeFileWriteNeverReadsTheContentItReplaces) {
  // Resolved first: the resolution reads the directory's ignore files, which are blobs too.
  (void)attr_of("/acme/demo/a.txt");
  const std::uint64_t blobs_read = fake_->control().call_count("GetBlob");
  ASSERT_EQ(error_of(fs_->write_file("/acme/demo/a.txt", bytes_of("replaced"))), "ok");
  EXPECT_EQ(fake_->control().call_count("GetBlob"), blobs_read);
  EXPECT_EQ(read_text("/acme/demo/a.txt"), "replaced");
  flush_all(*fs_);
  EXPECT_EQ(fake_->control().call_count("GetBlob"), blobs_read);
  EXPECT_EQ(read_text("/acme/demo/a.txt"), "replaced");
}

// A file made by a whole-file write is made with its content: there is nothing left to flush,
// and the service never holds it empty.
TEST_F(FsWriteTest, AFileMadeByAWholeFileWriteReachesTheServiceWithItsContent) {
  const std::uint64_t before = fake_->control().call_count("ApplyOps");
  ASSERT_EQ(error_of(fs_->write_file("/acme/demo/new/made.txt", bytes_of("made whole"))), "ok");
  EXPECT_EQ(fake_->control().call_count("ApplyOps"), before + 1);
  EXPECT_TRUE(fs_->ll().write_log()->dirty_inodes().empty());
  EXPECT_EQ(read_text("/acme/demo/new/made.txt"), "made whole");
}

// A write into a directory made here, racing its recursive removal: the removal comes while the
// write's create waits for the service. The write's content is what the file holds, in this
// instance and in one that follows the same change, or the file is gone from both. The removal
// waits for the create, which holds the repository's hold, and finds the directory not empty.
TEST_F(FsWriteTest, AWriteRacingTheRemovalOfItsLocalDirectoryIsWhatTheFileHolds) {
  ASSERT_EQ(error_of(fs_->mkdir_one("/acme/demo/d")), "ok");
  // The next ApplyOps (the write's create) waits for release(); hang() itself is the handler's
  // side and would block this thread.
  fake_->control().script("ApplyOps", fake::FaultAction::hang());
  std::thread writer(
      [&] { EXPECT_EQ(error_of(fs_->write_file("/acme/demo/d/g", bytes_of("written"))), "ok"); });
  ASSERT_TRUE(fake_->control().wait_for_hanging("ApplyOps", 1, testing::kPatience));
  const auto lock = ll_data(fs_->ll()).repo_state("acme", "demo")->write_state;
  auto removed = std::async(std::launch::async,
                            [&] { return error_of(fs_->rm("/acme/demo/d", true, false)); });
  testing::wait_until([&] { return lock->waiting() >= 1; }, "the removal to wait for the hold");
  fake_->control().release("ApplyOps");
  writer.join();
  EXPECT_EQ(testing::get_within(removed, "the removal"), "directory not empty: /acme/demo/d");
  flush_all(*fs_);

  auto fresh = KivoFs::create(config(), env());
  ASSERT_TRUE(fresh.ok());
  const protocol::ChangeId change = fs_->ll().current_change("acme", "demo").value().first;
  ASSERT_TRUE(
      fresh.value()->edit_change("acme", "demo", protocol::RepoTarget::change(change)).ok());
  auto fresh_text = fresh.value()->read_file("/acme/demo/d/g");
  const std::string there =
      fresh_text.ok() ? testing::text(fresh_text.value()) : testing::text(fresh_text.error());
  EXPECT_EQ(read_text("/acme/demo/d/g"), there);
  EXPECT_TRUE(there == "written" || there == "path not found: /acme/demo/d/g") << there;
}

// The conflicted sub/b.txt of the change "topic", written in the ways a caller can: each time
// stat (twice), a full read and, after the flush, stat and read again agree on one content.
class ConflictWriteTest : public FsWriteTest {
 protected:
  void SetUp() override {
    FsWriteTest::SetUp();
    ASSERT_TRUE(fs_->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
    rendered_ = read_text(kPath);
    ASSERT_NE(rendered_.find("<<<<<<<"), std::string::npos) << rendered_;
  }

  // stat twice and a full read agree on `content`; `when` names the moment.
  void expect_content(const KivoFs& fs, const std::string& content, const std::string& when) {
    for (int i = 0; i < 2; ++i) {
      auto attr = fs.stat(kPath, true);
      ASSERT_TRUE(attr.ok()) << when;
      EXPECT_EQ(attr.value().size, content.size()) << when << ", stat " << i;
    }
    auto bytes = fs.read_file(kPath);
    ASSERT_TRUE(bytes.ok()) << when;
    EXPECT_EQ(testing::text(bytes.value()), content) << when;
  }

  // A new change on "topic", followed: the file is conflicted in it, whatever earlier cases did
  // (a change switched to is written to, and a write resolves the conflict in it).
  void start_from_topic() {
    auto fork = fs_->new_change("acme", "demo", protocol::RepoTarget::bookmark("topic"));
    ASSERT_TRUE(fork.ok());
    ASSERT_TRUE(fs_->edit_change("acme", "demo", protocol::RepoTarget::change(fork.value())).ok());
  }

  // A new instance that follows the writer's change.
  std::shared_ptr<KivoFs> fresh_instance() {
    auto fresh = KivoFs::create(config(), env());
    EXPECT_TRUE(fresh.ok());
    const protocol::ChangeId change = fs_->ll().current_change("acme", "demo").value().first;
    EXPECT_TRUE(
        fresh.value()->edit_change("acme", "demo", protocol::RepoTarget::change(change)).ok());
    return std::move(fresh).value();
  }

  static constexpr char kPath[] = "/acme/demo/sub/b.txt";
  std::string rendered_;
};

TEST_F(ConflictWriteTest, TheSizeOfAConflictedFileIsThatOfWhatItHoldsAfterEachWrite) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& rendered)> write;  // gives the new content
  };
  auto handle = [&] { return fs_->resolve_path(kPath).value().first; };
  const Case cases[] = {
      {"no write", [](const std::string& r) { return r; }},
      {"a shorter whole-file resolution",
       [&](const std::string&) {
         EXPECT_EQ(error_of(fs_->write_file(kPath, bytes_of("resolved"))), "ok");
         return std::string("resolved");
       }},
      {"a truncate to 0",
       [&](const std::string&) {
         EXPECT_TRUE(fs_->ll().truncate(handle(), 0).ok());
         return std::string();
       }},
      {"a write past the rendering's end",
       [&](const std::string& r) {
         EXPECT_TRUE(fs_->ll().write(handle(), r.size() + 3, bytes_of("tail")).ok());
         return r + std::string(3, '\0') + "tail";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the conflicted file again.
    start_from_topic();
    ASSERT_EQ(read_text(kPath), rendered_);
    const std::string content = c.write(rendered_);
    expect_content(*fs_, content, "after the write");
    flush_all(*fs_);
    expect_content(*fs_, content, "after the flush");
  }
}

// What a write, an append or a move leaves is what every reader sees: this instance before and
// after the flush, and after its records are made again; and a fresh instance.
TEST_F(ConflictWriteTest, EveryReaderSeesOneContentAfterAWriteAnAppendOrAMove) {
  struct Case {
    const char* what;
    std::function<std::string()> change;  // gives the content now at kPath
  };
  const Case cases[] = {
      {"a whole-file write",
       [&] {
         EXPECT_EQ(error_of(fs_->write_file(kPath, bytes_of("resolved\n"))), "ok");
         return std::string("resolved\n");
       }},
      {"an append",
       [&] {
         EXPECT_EQ(error_of(fs_->append_file(kPath, bytes_of("more\n"))), "ok");
         return rendered_ + "more\n";
       }},
      {"a move there and back",
       [&] {
         EXPECT_EQ(error_of(fs_->rename(kPath, "/acme/demo/sub/moved.txt")), "ok");
         EXPECT_EQ(read_text("/acme/demo/sub/moved.txt"), rendered_);
         EXPECT_EQ(error_of(fs_->rename("/acme/demo/sub/moved.txt", kPath)), "ok");
         return rendered_;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_from_topic();
    ASSERT_EQ(read_text(kPath), rendered_);
    const std::string content = c.change();
    expect_content(*fs_, content, "after the change");
    flush_all(*fs_);
    expect_content(*fs_, content, "after the flush");
    // Records made again from the trees, as after their eviction.
    ASSERT_TRUE(fs_->ll().reset_repo_state("acme", "demo").ok());
    expect_content(*fs_, content, "with records made again");
    expect_content(*fresh_instance(), content, "in a fresh instance");
  }
}

// A whole-file write to a name that is free in the change followed, while a switch to a change
// where the name is a link to a file comes in between the write's steps: wherever the switch
// falls among the lookups of the name, the write either sees the link (the switch came before its
// lookup) or finds the switch came after it and looks again, and writes through the link. Taken
// for free, the name would be made a file over the link, its target unchanged.
TEST_F(FsWriteTest, AWriteToAFreeNameThatASwitchMakesALinkWritesThroughTheLink) {
  const KivoLL& ll = fs_->ll();
  constexpr int kMaxLookups = 8;
  // The change with the links: n<k> leads to t<k>.
  for (int k = 1; k <= kMaxLookups; ++k) {
    const std::string target = fmt::format("t{}.txt", k);
    ASSERT_EQ(error_of(fs_->write_file("/acme/demo/" + target, testing::bytes_of("T"))), "ok");
    ASSERT_EQ(error_of(fs_->symlink(target, fmt::format("/acme/demo/n{}", k))), "ok");
  }
  const protocol::ChangeId linked = ll.current_change("acme", "demo").value().first;
  int switched_at = 0;
  for (int k = 1; k <= kMaxLookups; ++k) {
    SCOPED_TRACE(fmt::format("switched at lookup {}", k));
    const std::string name = fmt::format("n{}", k);
    ASSERT_TRUE(fs_->new_change("acme", "demo", protocol::RepoTarget::bookmark("main")).ok());
    int lookups = 0;
    bool switched = false;
    support::Result<void, FsError> written;
    {
      const testing::Hooked hooked(ll, [&](TestPoint point, std::uint64_t, std::string_view n) {
        if (point != TestPoint::kLookedUp || n != name || ++lookups != k) return;
        switched = fs_->edit_change("acme", "demo", protocol::RepoTarget::change(linked)).ok();
      });
      written = fs_->write_file("/acme/demo/" + name, testing::bytes_of("NEW"));
    }
    ASSERT_EQ(error_of(written), "ok");
    // Fewer lookups than k: the write ended in the change without the link.
    if (lookups < k) break;
    ASSERT_TRUE(switched);
    switched_at = k;
    auto target = fs_->readlink("/acme/demo/" + name);
    EXPECT_EQ(target.ok() ? target.value() : fmt::format("{}", target.error()),
              fmt::format("t{}.txt", k));
    EXPECT_EQ(read_text(fmt::format("/acme/demo/t{}.txt", k)), "NEW");
  }
  // Some switch fell after the write's last lookup of the name.
  EXPECT_GT(switched_at, 1);
  EXPECT_LT(switched_at, kMaxLookups);
}

}  // namespace
}  // namespace kivo::core
