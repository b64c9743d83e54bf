#include "core/kivo_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
#include "object_id.h"
#include "protocol/wire_test_util.h"

namespace kivo::core {
namespace {

// Above one shard of the "blobs" memory tier of the test configuration, and three read chunks.
constexpr std::size_t kBigSize = 3 * kReadChunk + 12345;

std::string big_content() {
  std::string s(kBigSize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7919) % 26);
  return s;
}

// "paths": links of every shape, a chain of 32 links, conflicts of two and three sides and
// with CRLF, an empty file and, with `big`, one of several read chunks ("big"). Seeding that one
// (12 MiB through the fixture's JSON) costs more than the rest of a test, so only the tests that
// read it have it.
std::string paths_fixture(bool big) {
  std::string chain;
  for (int i = 1; i <= 32; ++i) {
    chain += fmt::format(R"("chain/l{}": {{"symlink": "l{}"}}, )", i, i - 1);
  }
  return fmt::format(R"({{
  "orgs": {{"acme": {{"api_key": "{}"}}}},
  "repos": [{{"org": "acme", "name": "paths", "default_bookmark": "main",
    "changes": [{{"label": "one", "files": {{
      "x": "the x file", "empty": "", {}
      "d/rel": {{"symlink": "../x"}}, "d/abs": {{"symlink": "/acme/paths/x"}},
      "d/dirlink": {{"symlink": "../d"}}, "self": {{"symlink": "self"}},
      "h/up": {{"symlink": "../../../../../x"}}, "h/other": {{"symlink": "/acme/demo/a.txt"}},
      "h/empty": {{"symlink": ""}},
      {} "chain/l0": "end of chain",
      "c2": "base", "c3": "base", "crlf": "base", "c0": "base"}}}},
      {{"label": "two", "parent": "one", "files": {{}},
        "conflicts": {{
          "c2": {{"adds": ["a\nx\nc\n", "a\ny\nc\n"], "removes": ["a\nb\nc\n"]}},
          "c3": {{"adds": ["k\nA\n", "k\nB\n", "k\nC\n"], "removes": ["k\nO\n", "k\nP\n"]}},
          "crlf": {{"adds": ["a\r\nx\r\n", "a\r\ny\r\n"], "removes": ["a\r\nb\r\n"]}},
          "c0": {{"adds": ["x\n", "y\n"], "removes": [""]}}}}}}],
    "bookmarks": {{"main": "two"}}}}]
}})",
                     testing::kApiKey, big ? fmt::format(R"("big": "{}",)", big_content()) : "",
                     chain);
}

class FsTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto seeded = fake_->seed_fixture(paths_fixture(with_big_file()), testing::kApiKey);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    auto fs = KivoFs::create(config(), env());
    ASSERT_TRUE(fs.ok()) << fmt::format("{}", fs.error());
    fs_ = std::move(fs).value();
  }
  void TearDown() override {
    fs_.reset();
    CoreTest::TearDown();
  }
  virtual bool with_big_file() const { return false; }

  std::string read(std::string_view path) {
    auto bytes = fs_->read_file(path);
    EXPECT_TRUE(bytes.ok()) << path << ": " << fmt::format("{}", bytes.error());
    return bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end()) : std::string();
  }
  template <class R>
  static std::string error_text(const R& r) {
    return r.ok() ? std::string("ok") : fmt::format("{}", r.error());
  }

  // The repository's conflict table is filled when its change is switched to.
  void load_conflicts() {
    ASSERT_TRUE(fs_->resolve_path("/acme/paths").ok());
    ASSERT_TRUE(ll_data(fs_->ll())
                    .edit_change("acme", "paths", protocol::RepoTarget::bookmark("main"))
                    .ok());
  }

  // Switches "paths" to a new change whose root tree is `root` (git's order), made in the store as
  // a service would hold it, names no seed can make included.
  void switch_to_root(std::vector<fake::TreeEntry> root) {
    fake::Store& store = fake_->store();
    const std::string repo = *store.repo_id("acme", "paths");
    auto tree = store.put_tree(repo, std::move(root));
    ASSERT_TRUE(tree.ok()) << tree.error().message;
    auto made = store.commit_change(repo, {}, *tree, "hostile tree");
    ASSERT_TRUE(made.ok()) << made.error().message;
    auto switched = fs_->edit_change(
        "acme", "paths", protocol::RepoTarget::change(protocol::ChangeId(made->change.id)));
    ASSERT_TRUE(switched.ok()) << error_text(switched);
  }

  std::shared_ptr<KivoFs> fs_;
};

class FsBigFileTest : public FsTest {
 protected:
  bool with_big_file() const override { return true; }
};

// With prefetching on, a warm read below a repository root walks its bound directories from their
// records, as with it off: no listing is read, at any depth.
TEST_F(FsTest, WarmReadsThroughBoundDirectoriesReadNoListingWithPrefetching) {
  data::FsConfig c = config();
  c.prefetch.enabled = true;
  auto made = KivoFs::create(std::move(c), env());
  ASSERT_TRUE(made.ok());
  std::shared_ptr<KivoFs> fs = std::move(made).value();
  for (const char* path : {"/acme/demo/sub/deep/c.txt", "/acme/demo/sub/b.txt"}) {
    ASSERT_TRUE(fs->read_file(path).ok()) << path;
  }
  wait_prefetch_idle(fs->ll());
  const data::CacheCounters& counters = ll_data(fs->ll()).counters();
  const std::uint64_t listings =
      counters.tree_cache_hits.load() + counters.tree_cache_misses.load();
  for (const char* path : {"/acme/demo/sub/deep/c.txt", "/acme/demo/sub/b.txt"}) {
    auto bytes = fs->read_file(path);
    ASSERT_TRUE(bytes.ok()) << path;
    EXPECT_FALSE(bytes->empty());
  }
  EXPECT_EQ(counters.tree_cache_hits.load() + counters.tree_cache_misses.load(), listings);
}

// A warm read through bound directories several levels down sees whatever a mutation made of
// its path since the last read: each row its own repository, read twice (every name bound, the
// prefetcher done), mutated, then read through the old path.
TEST_F(FsTest, WarmReadsThroughBoundDirectoriesSeeEachMutationOfThePath) {
  using Bytes = std::span<const std::uint8_t>;
  auto bytes = [](std::string_view s) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Row {
    const char* name;
    // Relative to the row's repository root, whose path is passed.
    std::function<support::Result<void, FsError>(const KivoFs&, const std::string&)> mutate;
    const char* expected;  // the content, or the start of the error
  };
  using R = support::Result<void, FsError>;
  auto changed = [](support::Result<protocol::ChangeId, InodeError> r) -> R {
    if (!r.ok())
      return support::Err{FsError(FsError::InvalidArgument{fmt::format("{}", r.error())})};
    return {};
  };
  const std::vector<Row> rows = {
      {"rename a directory above",
       [](const KivoFs& fs, const std::string& r) { return fs.rename(r + "/a/b", r + "/a/b2"); },
       "path not found"},
      {"rename the file away",
       [](const KivoFs& fs, const std::string& r) {
         return fs.rename(r + "/a/b/c/d/f.txt", r + "/a/b/c/d/h.txt");
       },
       "path not found"},
      {"rename a sibling onto the file",
       [](const KivoFs& fs, const std::string& r) {
         return fs.rename(r + "/a/b/c/d/g.txt", r + "/a/b/c/d/f.txt");
       },
       "gee"},
      {"unlink the file",
       [](const KivoFs& fs, const std::string& r) {
         return fs.rm(r + "/a/b/c/d/f.txt", false, false);
       },
       "path not found"},
      {"remove the directory tree",
       [](const KivoFs& fs, const std::string& r) { return fs.rm(r + "/a/b/c", true, false); },
       "path not found"},
      {"a link in the file's place",
       [&](const KivoFs& fs, const std::string& r) -> R {
         KIVO_TRY(fs.rm(r + "/a/b/c/d/f.txt", false, false));
         return fs.symlink("g.txt", r + "/a/b/c/d/f.txt");
       },
       "gee"},
      {"a link in a directory's place",
       [&](const KivoFs& fs, const std::string& r) -> R {
         KIVO_TRY(fs.rename(r + "/a/b", r + "/a/moved"));
         return fs.symlink("moved", r + "/a/b");
       },
       "eff"},
      {"a new empty directory in a directory's place",
       [&](const KivoFs& fs, const std::string& r) -> R {
         KIVO_TRY(fs.rename(r + "/a/b/c", r + "/a/b/x"));
         return fs.mkdir(r + "/a/b/c/d", true);
       },
       "path not found"},
      {"a file in a directory's place",
       [&](const KivoFs& fs, const std::string& r) -> R {
         KIVO_TRY(fs.rename(r + "/a/b/c", r + "/a/b/x"));
         return fs.write_file(r + "/a/b/c", bytes("plain"));
       },
       "path is not a directory"},
      {"new content",
       [&](const KivoFs& fs, const std::string& r) {
         return fs.write_file(r + "/a/b/c/d/f.txt", bytes("new"));
       },
       "new"},
      {"a new change",
       [&](const KivoFs& fs, const std::string& r) {
         return changed(fs.new_change("acme", r.substr(6), protocol::RepoTarget::bookmark("old")));
       },
       "old eff"},
      {"an edited change",
       [&](const KivoFs& fs, const std::string& r) {
         return changed(fs.edit_change("acme", r.substr(6), protocol::RepoTarget::bookmark("old")));
       },
       "old eff"},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    const std::string repo = fmt::format("deep{}", k);
    auto seeded = fake_->seed_fixture(fmt::format(R"({{
  "repos": [{{"org": "acme", "name": "{}", "default_bookmark": "main",
    "changes": [{{"label": "one", "files": {{"a/b/c/d/f.txt": "old eff", "a/b/c/d/g.txt": "gee"}}}},
                {{"label": "two", "parent": "one", "files": {{"a/b/c/d/f.txt": "eff"}}}}],
    "bookmarks": {{"main": "two", "old": "one"}}}}]
}})",
                                                  repo),
                                      testing::kApiKey);
    ASSERT_TRUE(seeded.ok()) << row.name << ": " << seeded.error().message;
    data::FsConfig c = config();
    c.prefetch.enabled = true;
    auto made = KivoFs::create(std::move(c), env());
    ASSERT_TRUE(made.ok());
    std::shared_ptr<KivoFs> fs = std::move(made).value();
    const std::string root = "/acme/" + repo;
    const std::string path = root + "/a/b/c/d/f.txt";
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(error_text(fs->read_file(path)), "ok") << row.name;
      ASSERT_TRUE(fs->stat(root + "/a/b/c/d/g.txt", true).ok()) << row.name;
      wait_prefetch_idle(fs->ll());
    }
    const auto mutated = row.mutate(*fs, root);
    ASSERT_EQ(error_text(mutated), "ok") << row.name;
    for (int pass = 0; pass < 2; ++pass) {
      auto read = fs->read_file(path);
      const std::string got =
          read.ok() ? std::string(read->begin(), read->end()) : error_text(read);
      EXPECT_TRUE(got.starts_with(row.expected))
          << "row \"" << row.name << "\" pass " << pass << ": read " << got;
      auto shared = fs->read_shared(path);
      const std::string got_shared = shared.ok()
                                         ? std::string(shared->bytes.begin(), shared->bytes.end())
                                         : error_text(shared);
      EXPECT_EQ(got_shared, got) << "row \"" << row.name << "\" pass " << pass;
    }
  }
}

TEST_F(FsTest, Normalisers) {
  auto c = normalize_components("/a/./b/../c/");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(error_text(normalize_components("/..")),
            "invalid argument: cannot navigate above root directory");
  auto lenient = normalize_path("/../..");
  ASSERT_TRUE(lenient.ok());
  EXPECT_TRUE(lenient.value().empty());
  EXPECT_EQ(error_text(normalize_components("relative/path")),
            "invalid argument: path must be absolute, got 'relative/path'");
  EXPECT_EQ(error_text(normalize_path("")), "invalid argument: path must be absolute, got ''");
  EXPECT_EQ(error_text(normalize_components("/a/\xff")),
            "invalid argument: invalid UTF-8 in path component");
}

TEST_F(FsBigFileTest, ReadsFilesOfEverySize) {
  EXPECT_EQ(read("/acme/paths/x"), "the x file");
  EXPECT_EQ(read("/acme/paths/empty"), "");
  EXPECT_TRUE(read("/acme/paths/big") == big_content());
  EXPECT_EQ(read("/acme/demo/sub/../a.txt"), "hello world!");
  EXPECT_EQ(error_text(fs_->read_file("/acme/paths/d")), "path is a directory: /acme/paths/d");
  EXPECT_EQ(error_text(fs_->read_file("/acme/paths/nope")), "path not found: /acme/paths/nope");
  EXPECT_EQ(error_text(fs_->read_file("acme/paths/x")),
            "invalid argument: path must be absolute, got 'acme/paths/x'");
}

// A size that the blob's content does not bear out is the entry's error, reported without ever
// reserving what the entry claims.
TEST_F(FsTest, ATreeEntrySizeOtherThanItsContentIsAnError) {
  // The repository's root listing as the service might send it: every entry names the blob of
  // "the x file" (10 bytes) but states its own size (sizes are not part of the tree's id).
  namespace wire = protocol::testing;
  const fake::Oid blob = fake::hash_object("blob", "the x file");
  const struct {
    const char* name;
    std::uint64_t size;
  } cases[] = {
      // In git's order, as the tree holds them.
      {"exact", 10},
      {"max", ~std::uint64_t{0}},
      {"one_less", 9},
      {"one_more", 11},
      {"signed_max", (std::uint64_t{1} << 63) - 1},
      {"tib", std::uint64_t{1} << 40},
  };
  std::vector<fake::TreeEntry> root;
  for (const auto& c : cases) root.push_back({c.name, fake::kModeFile, blob});
  switch_to_root(std::move(root));
  protocol::Bytes reply;
  for (const auto& c : cases) {
    const protocol::Bytes entry = wire::cat({
        wire::ld(1, wire::text(c.name)),
        wire::vfield(2, fake::kModeFile),
        wire::vfield(3, 1),  // a blob
        wire::ld(4, wire::ld(1, protocol::Bytes(blob.begin(), blob.end()))),
        wire::vfield(5, c.size),
    });
    reply = wire::cat({reply, wire::ld(1, entry)});
  }
  fake_->control().reset_counts();
  fake_->control().script("ListTree",
                          fake::FaultAction::raw_reply(std::string(reply.begin(), reply.end())));
  for (const auto& c : cases) {
    const std::string path = fmt::format("/acme/paths/{}", c.name);
    if (c.size == 10) {
      EXPECT_EQ(read(path), "the x file") << c.name;
      continue;
    }
    EXPECT_EQ(
        error_text(fs_->read_file(path)),
        fmt::format("blob {} holds 10 bytes, its tree entry says {}", fake::to_hex(blob), c.size));
  }
  EXPECT_EQ(fake_->control().call_count("ListTree"), 1u);
}

TEST_F(FsBigFileTest, AFileAboveOneShardIsFetchedOnceAcrossItsChunks) {
  fake_->control().reset_counts();
  EXPECT_EQ(read("/acme/paths/big").size(), kBigSize);
  EXPECT_EQ(fake_->control().call_count("GetBlob"), 1u);
}

TEST_F(FsTest, SymlinksRelativeAbsoluteAndLoops) {
  EXPECT_EQ(read("/acme/paths/d/rel"), "the x file");
  EXPECT_EQ(read("/acme/paths/d/abs"), "the x file");
  // A link in the middle is always followed, and the real path names what was walked.
  auto via = fs_->walk_path("/acme/paths/d/dirlink/rel", false);
  ASSERT_TRUE(via.ok()) << error_text(via);
  EXPECT_EQ(via.value().attr.kind, data::EntryKind::Symlink);
  EXPECT_EQ(via.value().real, "/acme/paths/d/rel");
  auto followed = fs_->resolve_path("/acme/paths/d/rel");
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed.value().second.kind, data::EntryKind::File);

  EXPECT_EQ(read("/acme/paths/chain/l31"), "end of chain");  // 31 substitutions
  EXPECT_EQ(error_text(fs_->read_file("/acme/paths/chain/l32")),
            "symlink loop resolving /acme/paths/chain/l32");
  EXPECT_EQ(error_text(fs_->resolve_path("/acme/paths/self")),
            "symlink loop resolving /acme/paths/self");
  EXPECT_TRUE(fs_->resolve_path_nofollow("/acme/paths/self").ok());
}

TEST_F(FsTest, LinksAboveTheRootIntoAnotherRepositoryAndEmpty) {
  EXPECT_EQ(error_text(fs_->read_file("/acme/paths/h/up")),
            "invalid argument: cannot navigate above root directory");
  // An absolute target names a path of the whole file system, so it may leave the repository.
  EXPECT_EQ(read("/acme/paths/h/other"), "hello world!");
  // A stored link with empty content (an empty blob on the wire) has an empty target, which
  // names nothing: following it is not found, never the link's own directory.
  auto link = fs_->resolve_path_nofollow("/acme/paths/h/empty");
  ASSERT_TRUE(link.ok()) << error_text(link);
  auto target = fs_->ll().readlink(link.value().first);
  ASSERT_TRUE(target.ok()) << error_text(target);
  EXPECT_TRUE(target.value().empty());
  EXPECT_EQ(error_text(fs_->walk_path("/acme/paths/h/empty", true)),
            "path not found: /acme/paths/h/empty");
  EXPECT_EQ(error_text(fs_->read_file("/acme/paths/h/empty")),
            "path not found: /acme/paths/h/empty");
  EXPECT_EQ(error_text(fs_->resolve_parent("/acme/paths/h/empty/new")),
            "path not found: /acme/paths/h/empty");
}

TEST_F(FsTest, ResolveParent) {
  auto p = fs_->resolve_parent("/acme/paths/d/new");
  ASSERT_TRUE(p.ok()) << error_text(p);
  EXPECT_EQ(p.value().name, "new");
  EXPECT_EQ(p.value().attr.kind, data::EntryKind::Dir);
  EXPECT_EQ(error_text(fs_->resolve_parent("/")), "invalid argument: path has no parent directory");
  // A last "." would otherwise name the directory's own entry in its parent (unlink "/d/."
  // acting on d); a "." before the last component is only a step.
  for (const char* no_name : {"/..", "/acme/paths/d/.", "/acme/paths/d/./", "/acme/paths/d/.."}) {
    EXPECT_EQ(error_text(fs_->resolve_parent(no_name)),
              "invalid argument: path has no file name component")
        << no_name;
  }
  auto inner = fs_->resolve_parent("/acme/./paths/d/");
  ASSERT_TRUE(inner.ok()) << error_text(inner);
  EXPECT_EQ(inner.value().name, "d");
  EXPECT_EQ(inner.value().handle.ino(), fs_->resolve_path("/acme/paths").value().first.ino());
  EXPECT_EQ(error_text(fs_->resolve_path("/..")),
            "invalid argument: cannot navigate above root directory");
}

TEST_F(FsTest, ConflictedFilesAreReadToTheEndOfTheirRendering) {
  load_conflicts();
  EXPECT_EQ(read("/acme/paths/c2"),
            "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nx\n------- base\nb\n+++++++ side #2\n"
            "y\n>>>>>>> conflict 1 of 1 ends\nc\n");
  EXPECT_EQ(read("/acme/paths/c3"),
            "k\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nA\n------- base #1\nO\n"
            "+++++++ side #2\nB\n------- base #2\nP\n+++++++ side #3\nC\n"
            ">>>>>>> conflict 1 of 1 ends\n");
  EXPECT_EQ(read("/acme/paths/crlf"),
            "a\r\n<<<<<<< conflict 1 of 1\r\n+++++++ side #1\r\nx\r\n------- base\r\nb\r\n"
            "+++++++ side #2\r\ny\r\n>>>>>>> conflict 1 of 1 ends\r\n");
  // Added on both sides: the base term is an empty blob.
  EXPECT_EQ(read("/acme/paths/c0"),
            "<<<<<<< conflict 1 of 1\n+++++++ side #1\nx\n------- base\n+++++++ side #2\ny\n"
            ">>>>>>> conflict 1 of 1 ends\n");
}

// stat answers a bound name from its record, but for what only getattr knows: a conflicted
// file's size is its rendering's, and a final link is followed or not as asked.
TEST_F(FsTest, StatAgreesWithGetattrOnceNamesAreBound) {
  load_conflicts();
  struct Case {
    const char* path;
    bool follow;
    data::EntryKind kind;
    std::uint64_t size;
  };
  const std::uint64_t rendered =
      std::string_view(
          "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nx\n------- base\nb\n"
          "+++++++ side #2\ny\n>>>>>>> conflict 1 of 1 ends\nc\n")
          .size();
  for (const Case& c : {Case{"/acme/paths/c2", true, data::EntryKind::File, rendered},
                        Case{"/acme/paths/d/rel", true, data::EntryKind::File, 10},
                        Case{"/acme/paths/d/rel", false, data::EntryKind::Symlink, 4},
                        Case{"/acme/paths/d/dirlink/abs", true, data::EntryKind::File, 10},
                        Case{"/acme/paths/d", true, data::EntryKind::Dir, 0}}) {
    // Every name bound by a lookup, with no getattr yet.
    ASSERT_TRUE(fs_->resolve_path(c.path).ok()) << c.path;
    for (int pass = 0; pass < 2; ++pass) {
      auto attr = fs_->stat(c.path, c.follow);
      ASSERT_TRUE(attr.ok()) << c.path << ": " << error_text(attr);
      EXPECT_EQ(attr.value().kind, c.kind) << c.path << " pass " << pass;
      EXPECT_EQ(attr.value().size, c.size) << c.path << " pass " << pass;
    }
  }
  EXPECT_EQ(error_text(fs_->stat("/acme/paths/x/below", true)),
            "path is not a directory: /acme/paths/x");
  EXPECT_EQ(error_text(fs_->stat("/acme/paths/self", true)),
            "symlink loop resolving /acme/paths/self");
}

TEST_F(FsTest, StatOfEachKindAndListing) {
  struct Case {
    const char* path;
    data::EntryKind kind;
  };
  for (const Case& c :
       {Case{"/", data::EntryKind::Dir}, Case{"/acme", data::EntryKind::Dir},
        Case{"/acme/paths", data::EntryKind::Dir}, Case{"/acme/paths/x", data::EntryKind::File}}) {
    auto r = fs_->resolve_path(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value().second.kind, c.kind) << c.path;
    auto attr = fs_->ll().getattr(r.value().first);
    ASSERT_TRUE(attr.ok());
    EXPECT_EQ(attr.value().kind, c.kind);
  }
  auto link = fs_->resolve_path_nofollow("/acme/paths/d/rel");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link.value().second.kind, data::EntryKind::Symlink);

  auto listed = fs_->read_dir("/acme/paths/d");
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  std::set<std::string> names;
  for (const auto& [name, kind] : listed.value()) {
    names.insert(name);
    EXPECT_EQ(kind, data::EntryKind::Symlink) << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"rel", "abs", "dirlink"}));
  EXPECT_EQ(error_text(fs_->read_dir("/acme/paths/x")), "path is not a directory: /acme/paths/x");
}

TEST_F(FsTest, WalkedDirectoriesStayHeldUntilInvalidated) {
  auto r = fs_->resolve_path("/acme/paths/d/rel");
  ASSERT_TRUE(r.ok());
  auto d = fs_->resolve_path("/acme/paths/d");
  ASSERT_TRUE(d.ok());
  const std::uint64_t n = d.value().first.ino();
  EXPECT_TRUE(fs_->is_held(n));
  EXPECT_TRUE(fs_->is_held(kRootIno));
  fs_->invalidate(Invalidation{Invalidation::Inode{n}});
  EXPECT_FALSE(fs_->is_held(n));
  // An open of a conflicted file reaches the held map through the inode layer's invalidator.
  load_conflicts();
  auto c = fs_->resolve_path("/acme/paths/c2");
  ASSERT_TRUE(c.ok());
  fs_->hold_handle(c.value().first.ino(), InodeHandle::acquire(fs_->ll(), c.value().first.ino()));
  EXPECT_TRUE(fs_->is_held(c.value().first.ino()));
  ASSERT_TRUE(fs_->ll().open(c.value().first, OpenFlags()).ok());
  EXPECT_FALSE(fs_->is_held(c.value().first.ino()));
}

// A directory d from a damaged service: entries whose names are no single path component, as the
// store never makes them from paths, beside one good file of 10 bytes.
TEST_F(FsTest, StoredNamesThatAreNotOneComponentAreNoEntries) {
  auto root = fs_->resolve_path("/acme/paths");
  ASSERT_TRUE(root.ok());
  const protocol::TreeId root_tree = *record(fs_->ll(), root.value().first.ino())->backing.tree();
  const fake::Oid blob = fake::hash_object("blob", "the x file");
  fake::Oid tree;
  std::copy(root_tree.bytes().begin(), root_tree.bytes().end(), tree.begin());
  fake::Store& store = fake_->store();
  auto d_tree = store.put_tree(*store.repo_id("acme", "paths"), {{"..", fake::kModeDir, tree},
                                                                 {".", fake::kModeDir, tree},
                                                                 {"a/b", fake::kModeFile, blob},
                                                                 {"ok", fake::kModeFile, blob}});
  ASSERT_TRUE(d_tree.ok());
  switch_to_root({{"d", fake::kModeDir, *d_tree}});
  auto d = fs_->resolve_path("/acme/paths/d");
  ASSERT_TRUE(d.ok());

  auto listed = fs_->read_dir("/acme/paths/d");
  ASSERT_TRUE(listed.ok()) << error_text(listed);
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].first, "ok");
  EXPECT_EQ(read("/acme/paths/d/ok"), "the x file");
  for (const char* name : {"..", ".", "a/b"}) {
    auto found = fs_->ll().lookup(d.value().first, name);
    ASSERT_FALSE(found.ok()) << name;
    EXPECT_TRUE(std::holds_alternative<InodeError::PathNotFound>(found.error().v)) << name;
  }
}

TEST_F(FsTest, RmRemovesLinksAsLinksAndTreesBottomUpUntilTheFirstRefusal) {
  EXPECT_EQ(error_text(fs_->rm("/acme/demo/sub", false, false)),
            "path is a directory: /acme/demo/sub");
  EXPECT_EQ(error_text(fs_->rm("/acme/demo/nope/x", false, false)),
            "path not found: /acme/demo/nope/x");
  EXPECT_TRUE(fs_->rm("/acme/demo/nope/x", false, true).ok());
  EXPECT_EQ(error_text(fs_->rm("rel", false, true)),
            "invalid argument: path must be absolute, got 'rel'");
  ASSERT_TRUE(fs_->rm("/acme/demo/link", false, false).ok());
  EXPECT_EQ(read("/acme/demo/a.txt"), "hello world!");
  ASSERT_TRUE(fs_->rm("/acme/demo/sub", true, false).ok());
  EXPECT_EQ(error_text(fs_->resolve_path("/acme/demo/sub")), "path not found: /acme/demo/sub");
  // A repository's root cannot go: refused before anything below it is removed.
  const std::string refusal = error_text(fs_->rm("/acme/other/", true, false));
  EXPECT_TRUE(refusal.starts_with("cannot remove /acme/other/: a repository's root cannot be "
                                  "removed (inode ") &&
              refusal.ends_with(" is outside any repo interior)"))
      << refusal;
  EXPECT_EQ(read("/acme/other/x.txt"), "x");
}

TEST_F(FsTest, CpCopiesATreeWithItsLinksAndNeverIntoItself) {
  EXPECT_EQ(error_text(fs_->cp("/acme/paths/d", "/acme/paths/d/inner", true)),
            "invalid argument: cannot copy '/acme/paths/d' into its own subtree "
            "'/acme/paths/d/inner'");
  EXPECT_EQ(error_text(fs_->cp("/acme/paths/d", "/acme/paths/d/dirlink/x", true)),
            "invalid argument: cannot copy '/acme/paths/d' into its own subtree "
            "'/acme/paths/d/dirlink/x'");
  EXPECT_EQ(error_text(fs_->cp("/acme/paths/d", "/acme/paths/e", false)),
            "path is a directory: /acme/paths/d");
  EXPECT_EQ(error_text(fs_->resolve_path("/acme/paths/e")), "path not found: /acme/paths/e");
  ASSERT_TRUE(fs_->cp("/acme/paths/d", "/acme/paths/e", true).ok());
  auto names = fs_->readdir("/acme/paths/e");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 3U);
  auto target = fs_->readlink("/acme/paths/e/rel");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "../x");
  EXPECT_EQ(read("/acme/paths/e/rel"), "the x file");
  EXPECT_EQ(error_text(fs_->cp("/acme/paths/d", "/acme/paths/e", true)),
            "path already exists: /acme/paths/e");
}

TEST_F(FsTest, SymlinkChecksItsTargetBeforeItsPath) {
  const std::string long_target(kMaxSymlinkTarget + 1, 't');
  EXPECT_EQ(error_text(fs_->symlink(long_target, "relative")), "name too long: 4097 > 4096");
  EXPECT_EQ(error_text(fs_->symlink("\xff", "/acme/paths/l")),
            "invalid argument: invalid UTF-8 in symlink target");
  EXPECT_EQ(error_text(fs_->symlink("x", "/")), "invalid argument: path has no parent directory");
  ASSERT_TRUE(fs_->symlink(std::string(kMaxSymlinkTarget, 't'), "/acme/paths/long").ok());
  EXPECT_EQ(error_text(fs_->readlink("/acme/paths/x")), "invalid argument: not a symlink");
  EXPECT_EQ(error_text(fs_->link("/acme/paths/x", "/acme/paths/y")),
            "'hard links' is not supported");
}

// The held handle of a directory goes (as an inode invalidation or a repository reset drops it)
// while a walk's result lies below it: the directory's record must stay, or the file below could
// no longer find its repository.
TEST_F(FsTest, DroppingAHeldDirectoryKeepsWhatLiesBelowItReadable) {
  auto r =
      fs_->resolve_path("/acme/paths/d/rel");  // through the link: the walk ends at /acme/paths/x
  ASSERT_TRUE(r.ok()) << error_text(r);
  auto file = fs_->resolve_path_nofollow("/acme/paths/d/rel");
  ASSERT_TRUE(file.ok()) << error_text(file);
  auto d = fs_->resolve_path("/acme/paths/d");
  auto repo = fs_->resolve_path("/acme/paths");
  ASSERT_TRUE(d.ok() && repo.ok());
  const std::uint64_t dn = d.value().first.ino();
  const std::uint64_t rn = repo.value().first.ino();
  d.value().first.release();
  repo.value().first.release();
  fs_->invalidate(Invalidation{Invalidation::Inode{dn}});
  fs_->invalidate(Invalidation{Invalidation::Inode{rn}});
  ASSERT_FALSE(fs_->is_held(dn));

  auto target = fs_->ll().readlink(file.value().first);
  ASSERT_TRUE(target.ok()) << error_text(target);
  EXPECT_EQ(std::string(target.value().begin(), target.value().end()), "../x");
  auto x = fs_->ll().read(r.value().first, 0, 100);
  ASSERT_TRUE(x.ok()) << error_text(x);
  EXPECT_EQ(std::string(x.value().begin(), x.value().end()), "the x file");
}

// Walks and reads on several threads while another keeps dropping every held directory: each
// read gets the whole file.
TEST_F(FsTest, ReadsRaceTheDropOfHeldDirectories) {
  ASSERT_EQ(read("/acme/paths/d/rel"), "the x file");
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread dropper([&] {
    while (!done.load()) {
      for (std::uint64_t n = 1; n < 64; ++n) fs_->invalidate(Invalidation{Invalidation::Inode{n}});
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const char* paths[] = {"/acme/paths/d/rel", "/acme/paths/chain/l3", "/acme/paths/x"};
      for (int i = 0; i < 150; ++i) {
        auto bytes = fs_->read_file(paths[(i + t) % 3]);
        if (!bytes.ok()) {
          ADD_FAILURE() << fmt::format("{}", bytes.error());
          ++failures;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  done = true;
  dropper.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kivo::core
