// The path layer's removals, moves and directories made by path, against the fake service's
// "acme/demo" (core/core_fixture_test_util.h).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_fs.h"
#include "core/kivo_ll_state.h"
#include "core/write_wal.h"

namespace kivo::core {
namespace {

class TreeTest : public testing::CoreTest {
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

  template <class R>
  static std::string error_text(const R& r) {
    return r.ok() ? std::string("ok") : fmt::format("{}", r.error());
  }
  // The names in the directory, sorted; the error's text as the one name when listing fails.
  std::vector<std::string> names(std::string_view path) {
    auto listed = fs_->readdir(path);
    if (!listed.ok()) return {error_text(listed)};
    std::vector<std::string> out = std::move(listed).value();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(std::string_view path) {
    auto bytes = fs_->read_file(path);
    return bytes.ok() ? testing::text(bytes.value()) : error_text(bytes);
  }
  // Runs `work` while another thread moves /acme/demo/<a> to <b> and back, over and over; the
  // name the directory has once both are done, with the other name gone from the listing, or
  // the first refusal of a move.
  std::string moving_back_and_forth(const std::string& a, const std::string& b,
                                    const std::function<void()>& work) {
    std::atomic<bool> working{true};
    int moves = 0;
    std::string refused;
    std::thread mover([&] {
      for (; working.load(); ++moves) {
        const auto done = fs_->rename(fmt::format("/acme/demo/{}", moves % 2 ? b : a),
                                      fmt::format("/acme/demo/{}", moves % 2 ? a : b));
        if (!done.ok()) {
          refused = fmt::format("move {}: {}", moves, error_text(done));
          return;
        }
      }
    });
    work();
    working = false;
    mover.join();
    if (!refused.empty()) return refused;
    const std::string& at = moves % 2 ? b : a;
    const std::string& left = moves % 2 ? a : b;
    const std::vector<std::string> top = names("/acme/demo");
    EXPECT_EQ(std::count(top.begin(), top.end(), at), 1) << "after " << moves << " moves";
    EXPECT_EQ(std::count(top.begin(), top.end(), left), 0) << "after " << moves << " moves";
    return at;
  }
  std::uint64_t sent() const {
    const auto& control = fake_->control();
    return control.call_count("ApplyOps") + control.call_count("SnapshotChange");
  }

  std::shared_ptr<KivoFs> fs_;
};

// A repository's root, its organisation and the root of everything each hold repository roots,
// which cannot be removed: refused before the walk has removed anything, naming the path and what
// it is, with the inode layer's refusal the walk would have met first (the removal of a
// repository from its organisation).
TEST_F(TreeTest, RmOfARepositoryRootOrAboveRefusesBeforeRemovingAnything) {
  const std::uint64_t acme = *fs_->ll().org_inodes().ino_of("acme");
  const std::vector<std::string> demo_before = names("/acme/demo");
  const std::pair<const char*, const char*> cases[] = {
      {"/acme/demo", "a repository's root"},
      {"/acme/demo/", "a repository's root"},
      {"/acme", "an organisation directory"},
      {"/", "the root"},
  };
  for (const auto& [path, what] : cases) {
    fake_->control().reset_counts();
    EXPECT_EQ(error_text(fs_->rm(path, true, false)),
              fmt::format("cannot remove {}: {} cannot be removed (inode {} is outside any repo "
                          "interior)",
                          path, what, acme))
        << path;
    EXPECT_EQ(sent(), 0u) << path;
    EXPECT_EQ(names("/acme/demo"), demo_before) << path;
    EXPECT_EQ(read("/acme/other/x.txt"), "x") << path;
  }
  EXPECT_EQ(read("/acme/demo/sub/deep/c.txt"), "ccc");
}

// Below a regular file nothing exists: every operation says so by the file's name, and force
// does not take it for a missing name. A link to the file goes by the link's name.
TEST_F(TreeTest, OperationsUnderAFileSayItIsNotADirectory) {
  const std::string bytes = "x";
  const auto content = testing::bytes_of(bytes);
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string text;
  };
  const std::string file = "path is not a directory: /acme/demo/a.txt";
  const std::string link = "path is not a directory: /acme/demo/link";
  const std::vector<Case> cases = {
      {"rm", [&] { return error_text(fs_->rm("/acme/demo/a.txt/x", false, false)); }, file},
      {"rm force", [&] { return error_text(fs_->rm("/acme/demo/a.txt/x", false, true)); }, file},
      {"rm -rf", [&] { return error_text(fs_->rm("/acme/demo/a.txt/x/y", true, true)); }, file},
      {"rm through link", [&] { return error_text(fs_->rm("/acme/demo/link/x", false, true)); },
       link},
      {"read", [&] { return error_text(fs_->read_file("/acme/demo/a.txt/x")); }, file},
      {"stat", [&] { return error_text(fs_->stat("/acme/demo/a.txt/x", true)); }, file},
      {"lstat", [&] { return error_text(fs_->stat("/acme/demo/link/x", false)); }, link},
      {"readdir", [&] { return error_text(fs_->readdir("/acme/demo/a.txt/x")); }, file},
      {"mkdir", [&] { return error_text(fs_->mkdir("/acme/demo/a.txt/x", false)); }, file},
      {"write", [&] { return error_text(fs_->write_file("/acme/demo/a.txt/x/y", content)); }, file},
      {"symlink", [&] { return error_text(fs_->symlink("t", "/acme/demo/a.txt/x")); }, file},
      {"symlink through link", [&] { return error_text(fs_->symlink("t", "/acme/demo/link/x")); },
       link},
      {"mv from", [&] { return error_text(fs_->rename("/acme/demo/a.txt/x", "/acme/demo/y")); },
       file},
      {"mv to", [&] { return error_text(fs_->rename("/acme/demo/run.sh", "/acme/demo/a.txt/x")); },
       file},
      // mkdir -p names the whole path it could not make.
      {"mkdir -p", [&] { return error_text(fs_->mkdir("/acme/demo/a.txt/x/y", true)); },
       "path already exists: /acme/demo/a.txt/x/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.text) << c.what;
  EXPECT_EQ(read("/acme/demo/a.txt"), "hello world!");
  EXPECT_EQ(read("/acme/demo/run.sh"), "#!/bin/sh\n");
}

// A link is a name whether or not its target exists: no directory is made in its place (it would
// stay hidden behind the link and appear once the link goes).
TEST_F(TreeTest, MkdirOverALinkThatPointsNowhereFails) {
  ASSERT_TRUE(fs_->symlink("nowhere", "/acme/demo/dangling").ok());
  EXPECT_EQ(error_text(fs_->mkdir("/acme/demo/dangling", false)),
            "path already exists: /acme/demo/dangling");
  EXPECT_EQ(error_text(fs_->mkdir("/acme/demo/dangling", true)),
            "path already exists: /acme/demo/dangling");
  EXPECT_EQ(error_text(fs_->mkdir("/acme/demo/dangling/below", true)),
            "path already exists: /acme/demo/dangling/below");
  ASSERT_TRUE(fs_->rm("/acme/demo/dangling", false, false).ok());
  EXPECT_EQ(error_text(fs_->resolve_path_nofollow("/acme/demo/dangling")),
            "path not found: /acme/demo/dangling");
  // A link to a directory leads on.
  ASSERT_TRUE(fs_->symlink("sub", "/acme/demo/dirlink").ok());
  ASSERT_TRUE(fs_->mkdir("/acme/demo/dirlink/made/below", true).ok());
  EXPECT_EQ(names("/acme/demo/sub/made"), std::vector<std::string>{"below"});
  EXPECT_TRUE(fs_->mkdir("/acme/demo/dirlink", true).ok());
}

// The moved directory's local part (directories made by mkdir, empty or not, and what only the
// heap holds) goes with it: nothing stays under the old name, which can be made again.
TEST_F(TreeTest, MoveOfADirectoryTakesItsLocalPartsAlong) {
  const std::string tmp = "tmp";
  ASSERT_TRUE(fs_->mkdir("/acme/demo/sub/empty", false).ok());
  ASSERT_TRUE(fs_->mkdir("/acme/demo/sub/m/n", true).ok());
  ASSERT_TRUE(fs_->mkdir("/acme/demo/sub/deep/e", false).ok());
  // Ignored (sub/.gitignore: *.tmp): it lives in the heap only.
  ASSERT_TRUE(fs_->write_file("/acme/demo/sub/m/x.tmp", testing::bytes_of(tmp)).ok());
  ASSERT_TRUE(fs_->rename("/acme/demo/sub", "/acme/demo/moved").ok());

  EXPECT_EQ(names("/acme/demo/moved"),
            (std::vector<std::string>{".gitignore", "b.txt", "deep", "empty", "m"}));
  EXPECT_EQ(names("/acme/demo/moved/m"), (std::vector<std::string>{"n", "x.tmp"}));
  EXPECT_EQ(names("/acme/demo/moved/deep"), (std::vector<std::string>{"c.txt", "e"}));
  EXPECT_EQ(read("/acme/demo/moved/m/x.tmp"), "tmp");
  EXPECT_EQ(read("/acme/demo/moved/deep/c.txt"), "ccc");
  EXPECT_EQ(error_text(fs_->resolve_path("/acme/demo/sub")), "path not found: /acme/demo/sub");
  ASSERT_TRUE(fs_->mkdir("/acme/demo/sub", false).ok());
  EXPECT_EQ(names("/acme/demo/sub"), std::vector<std::string>{});

  // A directory that only the heap holds moves the same way.
  ASSERT_TRUE(fs_->mkdir("/acme/demo/loc/inner", true).ok());
  ASSERT_TRUE(fs_->rename("/acme/demo/loc", "/acme/demo/loc2").ok());
  EXPECT_EQ(names("/acme/demo/loc2"), std::vector<std::string>{"inner"});
  EXPECT_EQ(error_text(fs_->resolve_path("/acme/demo/loc")), "path not found: /acme/demo/loc");
  EXPECT_TRUE(fs_->mkdir("/acme/demo/loc", false).ok());
}

// A file or link put in a directory's place would hide the directory until the file went: refused
// before anything is flushed or sent, by the destination's name.
TEST_F(TreeTest, AFileOrLinkIsNotMovedOntoADirectory) {
  ASSERT_TRUE(fs_->mkdir("/acme/demo/e", false).ok());
  const std::pair<const char*, const char*> moves[] = {
      {"/acme/demo/a.txt", "/acme/demo/e"},
      {"/acme/demo/link", "/acme/demo/e"},
      {"/acme/demo/a.txt", "/acme/demo/sub"},
  };
  for (const auto& [from, to] : moves) {
    fake_->control().reset_counts();
    EXPECT_EQ(error_text(fs_->rename(from, to)), fmt::format("path is a directory: {}", to))
        << from;
    EXPECT_EQ(sent(), 0u) << from;
    EXPECT_TRUE(fs_->resolve_path_nofollow(from).ok()) << from;
  }
  EXPECT_EQ(names("/acme/demo/e"), std::vector<std::string>{});
  EXPECT_TRUE(fs_->rm("/acme/demo/e", true, false).ok());
  EXPECT_EQ(read("/acme/demo/a.txt"), "hello world!");
}

// Reads below a directory's local part racing moves of the directory back and forth: once a move
// has returned, the old name is gone and the new one holds both the stored entries and the local
// ones. A lookup racing the move must not bind either name from a state half moved: the old name to
// the local part, or the new name to the local part alone (its stored entries unreachable).
TEST_F(TreeTest, ReadsRacingMovesOfADirectoryLeaveOneConsistentName) {
  const std::string in = "in";
  // Ignored (sub/.gitignore: *.tmp): only the heap holds it.
  ASSERT_TRUE(fs_->mkdir("/acme/demo/sub/q.tmp", false).ok());
  ASSERT_TRUE(fs_->write_file("/acme/demo/sub/q.tmp/in.txt", testing::bytes_of(in)).ok());
  const std::string names_at[] = {"sub", "moved"};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string top = fmt::format("/acme/demo/{}", names_at[(i + t) % 2]);
        switch ((i + t) % 3) {
          case 0:
            (void)fs_->read_file(top + "/q.tmp/in.txt");
            break;
          case 1:
            (void)fs_->stat(top + "/q.tmp/in.txt", true);
            break;
          default:
            (void)fs_->readdir(t % 2 ? top : "/acme/demo");
            break;
        }
      }
    });
  }
  // Stopped and joined however the loop below ends.
  struct Joined {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joined() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } joined{stop, readers};
  for (int k = 0; k < 150; ++k) {
    const std::string& from = names_at[k % 2];
    const std::string& to = names_at[(k + 1) % 2];
    const std::string moved = fmt::format("/acme/demo/{}", to);
    const auto done = fs_->rename(fmt::format("/acme/demo/{}", from), moved);
    ASSERT_TRUE(done.ok()) << "move " << k << ": " << error_text(done);
    const std::vector<std::string> top = names("/acme/demo");
    EXPECT_EQ(std::count(top.begin(), top.end(), from), 0) << "move " << k;
    EXPECT_EQ(std::count(top.begin(), top.end(), to), 1) << "move " << k;
    EXPECT_EQ(error_text(fs_->resolve_path(fmt::format("/acme/demo/{}", from))),
              fmt::format("path not found: /acme/demo/{}", from))
        << "move " << k;
    EXPECT_EQ(read(moved + "/deep/c.txt"), "ccc") << "move " << k;
    EXPECT_EQ(read(moved + "/q.tmp/in.txt"), in) << "move " << k;
    if (::testing::Test::HasFailure()) break;
  }
}

// Names made in directories that only this instance holds (made by mkdir), through handles held
// on them, racing moves of their ancestor back and forth: each made name lands in its directory
// wherever that lies, as in some order of the calls. Added to the heap at the place its parent had
// before a move, a name would bring the old name back beside the new one (the next move refused
// as "path is a directory") and be missing from its directory's listing.
TEST_F(TreeTest, NamesMadeRacingMovesOfAnAncestorLandInTheMovedDirectory) {
  constexpr int kWriters = 4;
  constexpr int kNames = 60;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(fs_->mkdir(fmt::format("/acme/demo/p/q/w{}/d", w), true).ok());
  }
  std::vector<InodeHandle> dirs;
  for (int w = 0; w < kWriters; ++w) {
    auto dir = fs_->resolve_path(fmt::format("/acme/demo/p/q/w{}/d", w));
    ASSERT_TRUE(dir.ok()) << error_text(dir);
    dirs.push_back(std::move(dir).value().first);
  }
  std::vector<std::vector<std::string>> made(kWriters);
  std::vector<std::vector<std::string>> failed(kWriters);
  const std::string at = moving_back_and_forth("p", "p2", [&] {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const KivoLL& ll = fs_->ll();
        auto done = [&](const auto& r, std::string_view name) {
          if (!r.ok()) failed[w].push_back(fmt::format("{}: {}", name, error_text(r)));
          return r.ok();
        };
        // Ignored files and links (the root's .gitignore has *.log) and directories: all three
        // live in the heap only.
        for (int k = 0; k < kNames; ++k) {
          const std::string content = fmt::format("{}.{}", w, k);
          std::string name;
          switch (k % 3) {
            case 0:
              name = fmt::format("f{}.log", k);
              if (!done(ll.create(dirs[w], name, 0644, testing::bytes_of(content)), name)) continue;
              break;
            case 1:
              name = fmt::format("l{}.log", k);
              if (!done(ll.symlink(dirs[w], name, content), name)) continue;
              break;
            default:
              name = fmt::format("d{}", k);
              if (!done(ll.mkdir(dirs[w], name, 0755), name)) continue;
              break;
          }
          made[w].push_back(name);
        }
      });
    }
    for (auto& t : writers) t.join();
  });
  ASSERT_TRUE(at == "p" || at == "p2") << at;
  for (int w = 0; w < kWriters; ++w) {
    const std::string dir = fmt::format("/acme/demo/{}/q/w{}/d", at, w);
    std::vector<std::string> want = made[w];
    std::sort(want.begin(), want.end());
    EXPECT_EQ(failed[w], std::vector<std::string>{}) << dir;
    EXPECT_EQ(names(dir), want) << dir;
    for (const std::string& name : want) {
      const std::string content = fmt::format("{}.{}", w, std::stoi(name.substr(1)));
      if (name.starts_with("f")) {
        EXPECT_EQ(read(dir + "/" + name), content);
      }
      if (name.starts_with("l")) {
        auto target = fs_->readlink(dir + "/" + name);
        EXPECT_EQ(target.ok() ? target.value() : error_text(target), content);
      }
    }
  }
}

// Names that only this instance holds, renamed within their directory or removed from it through
// handles held on them, racing moves of an ancestor back and forth: each change is made in the
// directory wherever it lies. Read at the place the directory had before a move, a rename would
// fail as not found or put the new name at the old place (bringing the ancestor's old name back),
// and a removed name could stay. Renamed to a name the rules do not cover, a file goes to the
// service, which then holds the ancestor too: the file is stored where its directory lies when it
// is sent, and the move of the ancestor that follows moves it on the service.
TEST_F(TreeTest, NamesRenamedOrRemovedRacingMovesOfAnAncestorChangeTheMovedDirectory) {
  constexpr int kWriters = 4;
  constexpr int kNames = 45;
  // The files are made as `made_as` (ignored: only the heap holds them; else stored) and renamed
  // to `renamed_to`.
  struct Row {
    std::string top, top2, made_as, renamed_to;
    std::string at;  // where the top directory ends
  };
  std::vector<Row> rows{
      {"p", "p2", "log", "log", ""}, {"s", "s2", "log", "txt", ""}, {"t", "t2", "txt", "txt", ""}};
  for (Row& row : rows) {
    SCOPED_TRACE("." + row.made_as + " renamed to ." + row.renamed_to);
    std::vector<InodeHandle> dirs;
    for (int w = 0; w < kWriters; ++w) {
      const std::string path = fmt::format("/acme/demo/{}/q/w{}/d", row.top, w);
      ASSERT_TRUE(fs_->mkdir(path, true).ok());
      auto dir = fs_->resolve_path(path);
      ASSERT_TRUE(dir.ok()) << error_text(dir);
      dirs.push_back(std::move(dir).value().first);
      // Renamed: f<k> to g<k>; unlinked: u<k>; removed: the directory e<k>.
      for (int k = 0; k < kNames; ++k) {
        const std::string file = fmt::format("{}/{}{}.{}", path, k % 3 ? 'u' : 'f', k, row.made_as);
        const auto made =
            k % 3 == 2 ? fs_->mkdir(fmt::format("{}/e{}", path, k), false)
                       : fs_->write_file(file, testing::bytes_of(fmt::format("{}.{}", w, k)));
        ASSERT_TRUE(made.ok()) << k << ": " << error_text(made);
      }
    }
    std::vector<std::vector<std::string>> failed(kWriters);
    row.at = moving_back_and_forth(row.top, row.top2, [&] {
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          const KivoLL& ll = fs_->ll();
          for (int k = 0; k < kNames; ++k) {
            std::string what;
            const auto done = [&]() -> support::Result<void, InodeError> {
              switch (k % 3) {
                case 0:
                  what = fmt::format("rename f{}", k);
                  return ll.rename(dirs[w], fmt::format("f{}.{}", k, row.made_as), dirs[w],
                                   fmt::format("g{}.{}", k, row.renamed_to));
                case 1:
                  what = fmt::format("unlink u{}", k);
                  return ll.unlink(dirs[w], fmt::format("u{}.{}", k, row.made_as));
                default:
                  what = fmt::format("rmdir e{}", k);
                  return ll.rmdir(dirs[w], fmt::format("e{}", k));
              }
            }();
            if (!done.ok()) failed[w].push_back(fmt::format("{}: {}", what, error_text(done)));
          }
        });
      }
      for (auto& t : writers) t.join();
    });
    ASSERT_TRUE(row.at == row.top || row.at == row.top2) << row.at;
    for (int w = 0; w < kWriters; ++w) {
      const std::string dir = fmt::format("/acme/demo/{}/q/w{}/d", row.at, w);
      std::vector<std::string> want;
      for (int k = 0; k < kNames; k += 3) want.push_back(fmt::format("g{}.{}", k, row.renamed_to));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(failed[w], std::vector<std::string>{}) << dir;
      EXPECT_EQ(names(dir), want) << dir;
      for (int k = 0; k < kNames; k += 3) {
        EXPECT_EQ(read(fmt::format("{}/g{}.{}", dir, k, row.renamed_to)),
                  fmt::format("{}.{}", w, k));
      }
    }
  }
  // What went to the service lies where this instance shows it, for an instance that follows
  // the same change.
  ASSERT_EQ(fs_->ll().write_log()->flush_all_dirty(), 0u);
  auto fresh = KivoFs::create(config(), env());
  ASSERT_TRUE(fresh.ok());
  const protocol::ChangeId change = fs_->ll().current_change("acme", "demo").value().first;
  ASSERT_TRUE(
      fresh.value()->edit_change("acme", "demo", protocol::RepoTarget::change(change)).ok());
  for (const Row& row : rows) {
    if (row.renamed_to == "log") continue;
    for (int w = 0; w < kWriters; ++w) {
      const std::string dir = fmt::format("/acme/demo/{}/q/w{}/d", row.at, w);
      for (int k = 0; k < kNames; k += 3) {
        const std::string path = fmt::format("{}/g{}.txt", dir, k);
        auto there = fresh.value()->read_file(path);
        EXPECT_EQ(there.ok() ? testing::text(there.value()) : error_text(there),
                  fmt::format("{}.{}", w, k))
            << path;
      }
      auto listed = fresh.value()->readdir(dir);
      std::vector<std::string> stored = listed.ok() ? listed.value() : std::vector<std::string>{};
      std::erase_if(stored, [](const std::string& n) { return !n.ends_with(".txt"); });
      EXPECT_EQ(stored.size(), static_cast<std::size_t>((kNames + 2) / 3)) << dir;
    }
  }
}

// rm -r of a tree whose subdirectory another entry replaces once the walk has listed it: the walk
// reaches each directory by its real path, as a directory, meets the name it listed gone, and
// leaves the replacement and what a link leads to alone. A link to a directory outside the tree
// that holds a directory of the name the walk listed below it, or a file put there before the walk
// enters it.
TEST_F(TreeTest, RmOfATreeWhoseSubdirectoryIsReplacedAsItIsListedLeavesTheReplacement) {
  struct Case {
    const char* what;
    const char* listed;  // replaced once the walk has listed this directory
    std::function<support::Result<void, FsError>()> replace;
    const char* error;
    const char* kept;  // read afterwards: what the replacement leads to
    const char* kept_text;
  };
  const std::vector<Case> cases{
      {"a link to a directory", "/acme/demo/d/sub",
       [&] { return fs_->symlink("../keep", "/acme/demo/d/sub"); },
       "path not found: /acme/demo/d/sub/inner", "/acme/demo/keep/inner/f", "K"},
      {"a file", "/acme/demo/d",
       [&] { return fs_->write_file("/acme/demo/d/sub", testing::bytes_of("S")); },
       "path not found: /acme/demo/d/sub", "/acme/demo/d/sub", "S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs_->write_file("/acme/demo/d/sub/inner/f", testing::bytes_of("F")).ok());
    ASSERT_TRUE(fs_->write_file("/acme/demo/keep/inner/f", testing::bytes_of("K")).ok());
    const std::uint64_t listed = fs_->resolve_path(c.listed).value().first.ino();
    std::string replaced = "not replaced";
    support::Result<void, FsError> removed;
    {
      const testing::Hooked hooked(
          fs_->ll(), [&](TestPoint point, std::uint64_t ino, std::string_view) {
            if (point != TestPoint::kListed || ino != listed || replaced != "not replaced") return;
            auto moved = fs_->rename("/acme/demo/d/sub", "/acme/demo/away");
            replaced = error_text(moved.ok() ? c.replace() : moved);
          });
      removed = fs_->rm("/acme/demo/d", true, false);
    }
    EXPECT_EQ(replaced, "ok");
    EXPECT_EQ(error_text(removed), c.error);
    EXPECT_EQ(read(c.kept), c.kept_text);
    EXPECT_EQ(read("/acme/demo/away/inner/f"), "F");
    for (const char* gone : {"/acme/demo/d", "/acme/demo/keep", "/acme/demo/away"}) {
      ASSERT_TRUE(fs_->rm(gone, true, false).ok()) << gone;
    }
  }
}

// rm -r racing an unlink of a name its walk listed: the walk fails on the name gone, named by the
// path it walked (the real path of the caller's, which goes through a link here).
TEST_F(TreeTest, RmOfATreeRacingAnUnlinkNamesTheVanishedNameByItsWalkedPath) {
  ASSERT_TRUE(fs_->write_file("/acme/demo/d/t/a", testing::bytes_of("A")).ok());
  ASSERT_TRUE(fs_->write_file("/acme/demo/d/t/b", testing::bytes_of("B")).ok());
  ASSERT_TRUE(fs_->symlink("d", "/acme/demo/ld").ok());
  const std::uint64_t t = fs_->resolve_path("/acme/demo/d/t").value().first.ino();
  std::string unlinked = "not unlinked";
  support::Result<void, FsError> removed;
  {
    const testing::Hooked hooked(
        fs_->ll(), [&](TestPoint point, std::uint64_t ino, std::string_view) {
          if (point != TestPoint::kListed || ino != t || unlinked != "not unlinked") return;
          unlinked = error_text(fs_->rm("/acme/demo/d/t/b", false, false));
        });
    removed = fs_->rm("/acme/demo/ld/t", true, false);
  }
  EXPECT_EQ(unlinked, "ok");
  EXPECT_EQ(error_text(removed), "path not found: /acme/demo/d/t/b");
  EXPECT_EQ(names("/acme/demo/d/t"), std::vector<std::string>{});
}

// rm -r of a tree whose subdirectory is swapped once the walk has listed it empty: moved away,
// and nothing, a directory holding a file, a file or a link made at its name, a tracked one or an
// ignored one (only the heap holds those). The removal of that directory fails naming the path
// the walk reached it by, as every other step of the walk names its path, and leaves what was
// made there: a file or link is not the directory the walk emptied, and its name is gone for the
// walk.
TEST_F(TreeTest, RmOfATreeWhoseListedSubdirectoryIsSwappedNamesItsPath) {
  using Made = support::Result<void, FsError>;
  struct Case {
    const char* what;
    std::function<Made(const std::string&)> make;  // at the subdirectory's path once it moved
    const char* error;                             // "{}": that path
    const char* left;                              // what that path holds after the removal
  };
  const std::vector<Case> cases{
      {"nothing", [](const std::string&) { return Made(); }, "path not found: {}",
       "path not found: {}"},
      {"a directory holding a file",
       [&](const std::string& at) { return fs_->write_file(at + "/y", testing::bytes_of("Y")); },
       "directory not empty: {}", "directory [y]"},
      {"a file", [&](const std::string& at) { return fs_->write_file(at, testing::bytes_of("F")); },
       "path not found: {}", "file F"},
      {"a link", [&](const std::string& at) { return fs_->symlink("dd", at); },
       "path not found: {}", "link to dd"},
  };
  auto at_name = [&](const std::string& path) -> std::string {
    auto found = fs_->resolve_path_nofollow(path);
    if (!found.ok()) return error_text(found);
    switch (found->second.kind) {
      case data::EntryKind::Dir:
        return fmt::format("directory [{}]", fmt::join(names(path), ","));
      case data::EntryKind::File:
        return "file " + read(path);
      case data::EntryKind::Symlink:
        return "link to " + fs_->readlink(path).value_or("?");
    }
    return "?";
  };
  for (const char* sub : {"/acme/demo/b/d", "/acme/demo/b/d.log"}) {
    const std::string at = sub;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at {}", c.what, at));
      ASSERT_TRUE(fs_->mkdir(at, true).ok());
      const std::uint64_t d = fs_->resolve_path(at).value().first.ino();
      std::string swapped = "not swapped";
      Made removed;
      {
        const testing::Hooked hooked(
            fs_->ll(), [&](TestPoint point, std::uint64_t ino, std::string_view) {
              if (point != TestPoint::kListed || ino != d || swapped != "not swapped") return;
              auto moved = fs_->rename(at, "/acme/demo/dd");
              swapped = error_text(moved.ok() ? c.make(at) : moved);
            });
        removed = fs_->rm("/acme/demo/b", true, false);
      }
      EXPECT_EQ(swapped, "ok");
      EXPECT_EQ(error_text(removed), fmt::format(fmt::runtime(c.error), at));
      EXPECT_EQ(at_name(at), fmt::format(fmt::runtime(c.left), at));
      EXPECT_EQ(names("/acme/demo/dd"), std::vector<std::string>{});
      for (const char* gone : {"/acme/demo/b", "/acme/demo/dd"}) {
        const auto cleared = fs_->rm(gone, true, true);
        ASSERT_TRUE(cleared.ok()) << gone << ": " << error_text(cleared);
      }
    }
  }
}

// A subdirectory holding a directory, swapped for a file or a link once the walk has listed it:
// the walk's step into the inner directory fails on the name it listed, never on a path through
// the link or on the file.
TEST_F(TreeTest, RmOfATreeWhoseListedSubdirectoryIsSwappedNamesTheListedNameBelowIt) {
  using Made = support::Result<void, FsError>;
  const std::vector<std::pair<const char*, std::function<Made(const std::string&)>>> cases{
      {"a file",
       [&](const std::string& at) { return fs_->write_file(at, testing::bytes_of("F")); }},
      {"a link", [&](const std::string& at) { return fs_->symlink("dd", at); }},
  };
  const std::string at = "/acme/demo/b/d";
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(fs_->mkdir(at, true).ok());
    ASSERT_TRUE(fs_->write_file(at + "/e/f", testing::bytes_of("F")).ok());
    const std::uint64_t d = fs_->resolve_path(at).value().first.ino();
    std::string swapped = "not swapped";
    Made removed;
    {
      const testing::Hooked hooked(
          fs_->ll(), [&](TestPoint point, std::uint64_t ino, std::string_view) {
            if (point != TestPoint::kListed || ino != d || swapped != "not swapped") return;
            auto moved = fs_->rename(at, "/acme/demo/dd");
            swapped = error_text(moved.ok() ? make(at) : moved);
          });
      removed = fs_->rm("/acme/demo/b", true, false);
    }
    EXPECT_EQ(swapped, "ok");
    EXPECT_EQ(error_text(removed), "path not found: " + at + "/e");
    EXPECT_EQ(names("/acme/demo/dd/e"), std::vector<std::string>{"f"});
    for (const char* gone : {"/acme/demo/b", "/acme/demo/dd"}) {
      const auto cleared = fs_->rm(gone, true, true);
      ASSERT_TRUE(cleared.ok()) << gone << ": " << error_text(cleared);
    }
  }
}

// A mode change of a file that rm -r has just removed on the service, before the removal has
// ended, by a call that found the file before: its record is stale, as for a change that came
// after the removal (the path layer then finds the name gone), and no mode change is sent for a
// path the service no longer holds (whose refusal would name no path of the caller's).
TEST_F(TreeTest, AModeChangeOfAFileARemovalHasJustTakenFindsItStale) {
  const InodeHandle file = fs_->resolve_path("/acme/demo/sub/b.txt").value().first;
  std::string changed = "not changed";
  support::Result<void, FsError> removed;
  {
    const testing::Hooked hooked(
        fs_->ll(), [&](TestPoint point, std::uint64_t, std::string_view name) {
          if (point != TestPoint::kUnlinked || name != "b.txt" || changed != "not changed") return;
          auto set = fs_->ll().setattr(file, 0755, std::nullopt, std::nullopt, std::nullopt);
          changed = set.ok() ? "ok" : fmt::format("{}", set.error());
        });
    removed = fs_->rm("/acme/demo/sub", true, false);
  }
  EXPECT_EQ(changed, fmt::format("inode {} is stale (detached)", file.ino()));
  EXPECT_EQ(error_text(removed), "ok");
  EXPECT_EQ(read("/acme/demo/sub/b.txt"), "path not found: /acme/demo/sub/b.txt");
}

// rm -r whose walk a change switch comes into, after the walk has looked up the directory of a
// name it removes next: the name's directory is stale, and the removal says that a switch came in
// between, naming the path it was removing. (A first switch, once the walk has listed the
// directory it removes last, leaves no directory bound for the walk to pass without a lookup.)
TEST_F(TreeTest, RmOfATreeThatAChangeSwitchComesIntoSaysSo) {
  ASSERT_TRUE(fs_->mkdir("/acme/demo/sub/e", false).ok());
  const std::uint64_t e = fs_->resolve_path("/acme/demo/sub/e").value().first.ino();
  int switches = 0;
  std::string switched;
  support::Result<void, FsError> removed;
  {
    const testing::Hooked hooked(
        fs_->ll(), [&](TestPoint point, std::uint64_t ino, std::string_view name) {
          const bool listed = point == TestPoint::kListed && ino == e && switches == 0;
          const bool looked_up = point == TestPoint::kLookedUp && name == "sub" && switches == 1;
          if (!listed && !looked_up) return;
          ++switches;
          auto made = fs_->new_change("acme", "demo", protocol::RepoTarget::bookmark("main"));
          if (!made.ok()) switched = error_text(made);
        });
    removed = fs_->rm("/acme/demo/sub/e", true, false);
  }
  EXPECT_EQ(switched, "");
  EXPECT_EQ(switches, 2);
  EXPECT_EQ(error_text(removed), "cannot remove /acme/demo/sub/e: a change switch came in between");
}

// A move of a directory that a change switch comes into between its holds of the repository's
// gate, its parent detached by the switch: refused, saying which move was not made and why, and
// nothing moved.
TEST_F(TreeTest, AMoveThatAChangeSwitchComesIntoSaysItWasNotMade) {
  int switches = 0;
  std::string switched;
  support::Result<void, FsError> moved;
  {
    const testing::Hooked hooked(
        fs_->ll(), [&](TestPoint point, std::uint64_t, std::string_view name) {
          if (point != TestPoint::kBetweenGates || name != "deep" || switches++ > 0) return;
          auto made = fs_->new_change("acme", "demo", protocol::RepoTarget::bookmark("main"));
          if (!made.ok()) switched = error_text(made);
        });
    moved = fs_->rename("/acme/demo/sub/deep", "/acme/demo/sub/deep2");
  }
  EXPECT_EQ(switched, "");
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(error_text(moved),
            "cannot move /acme/demo/sub/deep to /acme/demo/sub/deep2: a change switch came in "
            "between");
  EXPECT_EQ(read("/acme/demo/sub/deep/c.txt"), "ccc");
  EXPECT_EQ(read("/acme/demo/sub/deep2/c.txt"), "path not found: /acme/demo/sub/deep2/c.txt");
}

// A step on the fixed levels of the tree names its path and what it met there, and keeps the inode
// layer's refusal.
TEST_F(TreeTest, StepsOnTheFixedLevelsNameThePath) {
  const std::uint64_t acme = *fs_->ll().org_inodes().ino_of("acme");
  const std::uint64_t demo = fs_->resolve_path("/acme/demo").value().first.ino();
  EXPECT_EQ(error_text(fs_->rename("/acme/demo", "/acme/moved")),
            fmt::format("cannot move /acme/demo to /acme/moved: an organisation directory holds "
                        "only its repositories (inode {} is outside any repo interior)",
                        acme));
  EXPECT_EQ(error_text(fs_->setattr("/acme/demo", 0755, std::nullopt, std::nullopt)),
            fmt::format("cannot change /acme/demo: the root, an organisation directory and a "
                        "repository's root cannot be changed (inode {} is not a repo child)",
                        demo));
  EXPECT_EQ(read("/acme/demo/a.txt"), "hello world!");
}

// Writes racing below one new path each make the directories they lack: every write lands in the
// one tree they make together. A directory made under a name that another writer has just made
// (its names below are new, so they are made without their lock) must not replace it: the writes
// below the replaced one would be acknowledged and lost.
TEST_F(TreeTest, WritesMakingOneNewPathAtOnceAllLandInOneTree) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 30;
  std::vector<std::thread> writers;
  std::vector<std::string> failed(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds && failed[w].empty(); ++r) {
        const std::string path = fmt::format("/acme/demo/n{}/a/b/c/f{}.log", r, w);
        const auto done = fs_->write_file(path, testing::bytes_of(path));
        if (!done.ok()) failed[w] = path + ": " + error_text(done);
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(failed[w], "");
    for (int r = 0; r < kRounds; ++r) {
      const std::string path = fmt::format("/acme/demo/n{}/a/b/c/f{}.log", r, w);
      EXPECT_EQ(read(path), path);
    }
  }
}

}  // namespace
}  // namespace kivo::core
