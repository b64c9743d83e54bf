// The object ids a mutation leaves in the records and the trees cache: the trees it made are
// derived from the cached old ones instead of listed again, and must be exactly what the service
// holds, also once every record and listing is gone.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
#include "core/write_wal.h"
#include "data/object_ids.h"

namespace kivo::core {
namespace {

using protocol::RepoTarget;
using testing::bytes_of;
using testing::CoreTest;

class PathOidsTest : public CoreTest {
 protected:
  data::FsConfig config() const {
    data::FsConfig c = CoreTest::config();
    c.wal_flush_idle = testing::kNever;
    c.wal_flush_max_age = testing::kNever;
    return c;
  }
  using CoreTest::make_ll;
  KivoLL make_ll() { return make_ll(config()); }

  // The handle at `path` below the root; the directories on the way are released when this
  // returns (unlike walk()), so nothing keeps their records.
  static support::Result<InodeHandle, InodeError> find(const KivoLL& ll, std::string_view path) {
    InodeHandle cur = ll.root();
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      auto next = ll.lookup(cur, path.substr(0, slash));
      if (!next.ok()) return support::Err{std::move(next).error()};
      cur = std::move(next).value().first;
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return cur;
  }

  // What `ll` holds for each of `paths` (repository-relative; "" is the root): the backing of
  // its record and, for a directory, its tree's listing.
  static std::string view(const KivoLL& ll, const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) {
      auto found = find(ll, p.empty() ? "acme/demo" : "acme/demo/" + p);
      if (!found.ok()) {
        out += fmt::format("{}: {}\n", p, found.error());
        continue;
      }
      const InodeBacking backing = record(ll, found->ino())->backing;
      out += fmt::format("{}: {}\n", p, debug_string(backing));
      if (std::optional<protocol::TreeId> tree = backing.tree()) {
        auto listing = ll_data(ll).list_tree("acme", "demo", *tree);
        if (!listing.ok()) {
          out += fmt::format("  {}\n", listing.error());
          continue;
        }
        for (const data::DirEntry& e : *listing) out += "  " + data::debug_string(e) + "\n";
      }
    }
    return out;
  }

  // A fresh instance standing on the change `ll` writes into: it lists everything anew.
  KivoLL fresh_at_current(const KivoLL& ll) {
    auto current = ll.current_change("acme", "demo");
    EXPECT_TRUE(current.ok());
    data::FsConfig cfg = config();
    cfg.orgs[0].repos.push_back(
        data::RepoConfig{"demo", RepoTarget::change(current.value().first)});
    return make_ll(std::move(cfg));
  }

  static void drop_tree_cache(const KivoLL& ll) {
    auto& trees = *ll_data(ll).caches().trees;
    const std::uint64_t capacity = trees.memory_capacity();
    ASSERT_TRUE(trees.resize(0).ok());
    ASSERT_TRUE(trees.resize(capacity).ok());
  }

  std::uint64_t list_calls() const { return fake_->control().call_count("ListTree"); }

  void write_flush(const KivoLL& ll, std::string_view path, std::string_view content) {
    InodeHandle file = find(ll, path).value();
    ASSERT_TRUE(ll.setattr(file, std::nullopt, 0, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(ll.write(file, 0, bytes_of(content)).ok());
    ASSERT_TRUE(ll.write_log()->flush(file.ino()).ok());
  }
};

// Each mutation that reaches the service, on an instance whose lookups cached the old trees:
// no listing is fetched for the new trees, and what the instance holds for the paths it touched
// is what a fresh instance lists from the service, before and after the records and the trees
// cache are dropped.
TEST_F(PathOidsTest, EveryMutationLeavesTheServiceTreesWithoutListingThem) {
  using Step = std::function<void(const KivoLL&)>;
  auto dir = [](const KivoLL& ll, std::string_view path) { return find(ll, path).value(); };
  struct Row {
    std::string name;
    Step step;
    std::vector<std::string> paths;
  };
  const std::vector<Row> rows = {
      {"flush",
       [&](const KivoLL& ll) { write_flush(ll, "acme/demo/sub/deep/c.txt", "new c"); },
       {"", "sub", "sub/deep", "sub/deep/c.txt"}},
      {"create",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(
             ll.create(dir(ll, "acme/demo/sub/deep"), "n.txt", 0100644, bytes_of("n")).ok());
       },
       {"", "sub", "sub/deep", "sub/deep/n.txt"}},
      {"create executable over a file",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(ll.create(dir(ll, "acme/demo"), "a.txt", 0100755, bytes_of("#!")).ok());
       },
       {"", "a.txt"}},
      {"create below directories made here",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(ll.mkdir(dir(ll, "acme/demo/sub"), "x", 040755).ok());
         ASSERT_TRUE(ll.mkdir(dir(ll, "acme/demo/sub/x"), "y", 040755).ok());
         ASSERT_TRUE(ll.create(dir(ll, "acme/demo/sub/x/y"), "z.txt", 0100644, {}).ok());
       },
       {"", "sub", "sub/x", "sub/x/y", "sub/x/y/z.txt"}},
      {"symlink",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(ll.symlink(dir(ll, "acme/demo/sub"), "l", "b.txt").ok());
       },
       {"", "sub", "sub/l"}},
      {"unlink",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(ll.unlink(dir(ll, "acme/demo/sub/deep"), "c.txt").ok());
       },
       {"", "sub", "sub/deep"}},
      {"rmdir",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(ll.unlink(dir(ll, "acme/demo/sub/deep"), "c.txt").ok());
         ASSERT_TRUE(ll.rmdir(dir(ll, "acme/demo/sub"), "deep").ok());
       },
       {"", "sub"}},
      {"rename in one directory",
       [&](const KivoLL& ll) {
         InodeHandle sub = dir(ll, "acme/demo/sub");
         ASSERT_TRUE(ll.rename(sub, "b.txt", sub, "b2.txt").ok());
       },
       {"", "sub", "sub/b2.txt"}},
      {"rename between directories over a file",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(
             ll.rename(dir(ll, "acme/demo/sub/deep"), "c.txt", dir(ll, "acme/demo"), "a.txt").ok());
       },
       {"", "sub", "sub/deep", "a.txt"}},
      {"rename of a directory",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(ll.rename(dir(ll, "acme/demo/sub"), "deep", dir(ll, "acme/demo"), "d2").ok());
       },
       {"", "sub", "d2", "d2/c.txt"}},
      {"chmod",
       [&](const KivoLL& ll) {
         ASSERT_TRUE(ll.setattr(dir(ll, "acme/demo/a.txt"), 0100755, std::nullopt, std::nullopt,
                                std::nullopt)
                         .ok());
       },
       {"", "a.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KivoLL ll = make_ll();
    (void)view(ll, {"", "sub", "sub/deep"});  // the old trees, cached as lookups cache them
    const std::uint64_t before = list_calls();
    row.step(ll);
    EXPECT_EQ(list_calls(), before) << "new trees were listed";
    KivoLL fresh = fresh_at_current(ll);
    const std::string truth = view(fresh, row.paths);
    EXPECT_EQ(view(ll, row.paths), truth);
    drop_tree_cache(ll);
    EXPECT_EQ(view(ll, row.paths), truth);
  }
}

// Creates in a directory of 2,000 entries: the new trees cost no listing, so the whole run lists
// the directory once before and once after the trees cache is dropped, whatever the count.
TEST_F(PathOidsTest, CreatesInAWideDirectoryListItOnce) {
  constexpr int kEntries = 2000;
  constexpr int kCreates = 30;
  auto& store = fake_->store();
  const std::string repo_id = *store.repo_id("acme", "demo");
  std::vector<fake::SeedFile> files;
  for (int i = 0; i < kEntries; ++i) files.push_back({fmt::format("wide/f{:05}", i), "x"});
  const fake::Oid tree = store.build_tree(repo_id, files).value();
  const auto change = store.commit_change(repo_id, {}, tree, "wide").value();
  ASSERT_TRUE(store.force_bookmark(repo_id, "main", change.commit.oid).ok());
  const std::uint64_t pages =
      (kEntries + store.options().default_page_size - 1) / store.options().default_page_size;

  KivoLL ll = make_ll();
  const std::uint64_t start = list_calls();
  InodeHandle wide = find(ll, "acme/demo/wide").value();
  for (int i = 0; i < kCreates; ++i) {
    const std::string content = fmt::format("new {}", i);
    ASSERT_TRUE(ll.create(wide, fmt::format("n{:03}", i), 0100644, bytes_of(content)).ok()) << i;
  }
  wide = InodeHandle();
  drop_tree_cache(ll);
  for (int i = 0; i < kCreates; ++i) {
    InodeHandle made = find(ll, fmt::format("acme/demo/wide/n{:03}", i)).value();
    auto content = ll.read(made, 0, 0);
    ASSERT_TRUE(content.ok()) << i;
    EXPECT_EQ(testing::text(*content), fmt::format("new {}", i));
  }
  // The root and the directory before, both again after the drop.
  EXPECT_LE(list_calls() - start, 2 * (1 + pages + 1));
}

// Another writer changes the change between two mutations of this instance: the cached trees no
// longer describe what the service applied the next mutation to, so nothing derived from them
// may be kept; the records follow what the service holds, the other writer's file included.
TEST_F(PathOidsTest, ATreeChangedElsewhereIsNotDerivedFrom) {
  KivoLL ll = make_ll();
  InodeHandle sub = find(ll, "acme/demo/sub").value();
  ASSERT_TRUE(ll.create(sub, "mine1.txt", 0100644, bytes_of("1")).ok());
  auto current = ll.current_change("acme", "demo");
  ASSERT_TRUE(current.ok());
  const std::string repo_id = *fake_->store().repo_id("acme", "demo");
  const fake::ChangeKey key = current->first.bytes();
  ASSERT_TRUE(
      fake_->store()
          .add_commit(repo_id, key, {fake::CreateFileOp{"sub/theirs.txt", "t", 0}}, "elsewhere")
          .ok());
  ASSERT_TRUE(ll.create(sub, "mine2.txt", 0100644, bytes_of("2")).ok());
  sub = InodeHandle();
  const std::vector<std::string> paths = {"", "sub", "sub/mine2.txt", "sub/theirs.txt"};
  KivoLL fresh = fresh_at_current(ll);
  const std::string truth = view(fresh, paths);
  EXPECT_NE(truth.find("theirs.txt"), std::string::npos) << truth;
  EXPECT_EQ(view(ll, paths), truth);
  drop_tree_cache(ll);
  EXPECT_EQ(view(ll, paths), truth);
}

// A mutation copies the listings it replaces (which stay cached for readers while it runs) into
// the arrays of listings earlier mutations replaced, once no one holds those: replaced listings do
// not pile up in the trees cache, a reader's listing is never changed under it, nothing is listed
// again, and the trees are the service's.
TEST_F(PathOidsTest, ReplacedListingsLendTheirArraysOnlyWhenNoOneHoldsThem) {
  constexpr int kFlushes = 10;
  const std::vector<std::string> dirs = {"acme/demo", "acme/demo/sub", "acme/demo/sub/deep"};
  KivoLL ll = make_ll();
  const auto& trees = *ll_data(ll).caches().trees;
  auto trees_now = [&] {
    std::vector<protocol::TreeId> out;
    for (const std::string& d : dirs) {
      InodeHandle h = find(ll, d).value();
      out.push_back(record(ll, h.ino())->backing.tree().value());
    }
    return out;
  };
  write_flush(ll, "acme/demo/sub/deep/c.txt", "v0");
  const std::uint64_t start = list_calls();

  std::vector<protocol::TreeId> replaced;  // by the flushes after the first
  data::SharedListing held;
  std::vector<data::DirEntry> held_before;
  for (int i = 1; i <= kFlushes; ++i) {
    const std::vector<protocol::TreeId> current = trees_now();
    if (i == 3) {
      held = ll_data(ll).cached_listing(current.back());
      ASSERT_NE(held, nullptr);
      held_before = held->entries();
    } else {
      replaced.insert(replaced.end(), current.begin(), current.end());
    }
    write_flush(ll, "acme/demo/sub/deep/c.txt", fmt::format("v{}", i));
    // What the flush replaced is still there for readers.
    for (const protocol::TreeId& t : current) EXPECT_TRUE(trees.in_memory(t)) << i;
  }
  EXPECT_EQ(held->entries(), held_before);
  std::size_t still_cached = 0;
  for (const protocol::TreeId& t : replaced) still_cached += trees.in_memory(t) ? 1 : 0;
  EXPECT_LE(still_cached, dirs.size()) << "of " << replaced.size();
  EXPECT_EQ(list_calls(), start);

  held = nullptr;
  const std::vector<std::string> paths = {"", "sub", "sub/deep", "sub/deep/c.txt"};
  KivoLL fresh = fresh_at_current(ll);
  const std::string truth = view(fresh, paths);
  EXPECT_EQ(view(ll, paths), truth);
  drop_tree_cache(ll);
  EXPECT_EQ(view(ll, paths), truth);
}

// The ids the instance derives are the service's own, for the content kinds it derives them for.
TEST_F(PathOidsTest, DerivedIdsAreTheServiceIds) {
  const std::string repo_id = *fake_->store().repo_id("acme", "demo");
  for (const std::string& content : {std::string(), std::string("x"), std::string(100000, 'q')}) {
    EXPECT_EQ(data::blob_object_id(bytes_of(content)),
              fake_->store().put_blob(repo_id, content).value());
  }
  EXPECT_EQ(data::tree_object_id({}).value().bytes(),
            fake_->store().build_tree(repo_id, {}, {}).value());
}

}  // namespace
}  // namespace kivo::core
