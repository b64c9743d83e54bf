/*
 * Tests of the fake service's store, driven through its public methods as a client would drive
 * them. A fixture seeds one repository from a sample directory and reads trees back through
 * list_tree and get_blob, so each check goes through listings rather than internals. The cases
 * cover git-compatible hashing, file operations and their errors, operation ids and snapshots,
 * bookmark compare-and-swap, page tokens, key checks, fixture seeding with conflicts, concurrent
 * reads during registry growth, and randomised edits compared with trees built whole.
 */
#include "store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "seed.h"
#include "test_support.h"

namespace kivo::fake {
namespace {

using testing::ScratchDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The organisation must exist before seeding, which creates the repository "demo" under it and
    // records its head change in seeded_.
    store_.add_org("acme", "key");
    testing::write_sample(dir_);
    auto seeded = seed_from_directory(store_, "acme", "demo", dir_.path());
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    seeded_ = *seeded;
  }

  // The entry at `path` below `tree`, found through list_tree as a client would.
  std::optional<ListedEntry> entry(Oid tree, const std::string& path) {
    std::size_t start = 0;
    while (true) {
      std::size_t slash = path.find('/', start);
      // On the last segment slash is npos and substr takes the rest of the string. For "x/y/b.txt"
      // the loop reads "x", then "y" from start 2, then "b.txt" from start 4.
      std::string name = path.substr(start, slash == std::string::npos ? slash : slash - start);
      // One page of 1000 is taken as the whole directory, which holds for the small sample trees
      // used here.
      auto page = store_.list_tree(seeded_.id, tree, {1000, ""});
      if (!page) return std::nullopt;
      auto it = std::find_if(page->items.begin(), page->items.end(),
                             [&](const ListedEntry& e) { return e.entry.name == name; });
      if (it == page->items.end()) return std::nullopt;
      if (slash == std::string::npos) return *it;
      tree = it->entry.oid;
      start = slash + 1;
    }
  }

  std::string content(const std::optional<ListedEntry>& e) {
    if (!e) return "<missing>";
    auto blob = store_.get_blob(seeded_.id, e->entry.oid);
    // Placeholder strings instead of a throw or a crash let a wrong or missing entry show up in
    // the failure message.
    return blob ? **blob : "<no blob>";
  }

  // Each caller gets its own change on the seeded head commit, so edits made for one case never
  // reach another.
  ChangeState fresh_change() {
    auto change = store_.create_change(seeded_.id, {seeded_.head.commit.oid});
    EXPECT_TRUE(change.ok());
    return *change;
  }

  Oid tree_of(const ChangeState& c) {
    // Reads the change's working tree, which apply_ops edits, rather than the tree of its last
    // commit.
    return store_.get_change(seeded_.id, c.change.id)->state.change.tree;
  }

  // Declared before store_ and seeded_, so the sample directory outlives the seeding that reads
  // it.
  ScratchDir dir_;
  Store store_;
  SeededRepo seeded_;
};

TEST_F(StoreTest, SeededTreesHashLikeGit) {
  EXPECT_EQ(to_hex(seeded_.head.commit.tree), testing::kSampleTreeId);
  EXPECT_EQ(to_hex(entry(seeded_.head.commit.tree, "sub")->entry.oid), testing::kSampleSubTreeId);
  auto empty = store_.build_tree(seeded_.id, {});
  // Building from no files must give this fixed id, so an empty tree hashes as git's does.
  EXPECT_EQ(to_hex(*empty), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  // Default page arguments (size 0, empty token) take the store's default size, which covers all
  // five entries.
  auto root = store_.list_tree(seeded_.id, seeded_.head.commit.tree, {});
  ASSERT_TRUE(root.ok());
  std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t, std::string>> got;
  for (const auto& e : root->items) {
    got.emplace_back(e.entry.name, e.entry.mode, e.size, e.symlink_target);
  }
  using T = decltype(got)::value_type;
  // Modes come back in the service's form, decimal digits that read like git's octal. Sizes are
  // content lengths: "hello\n" is 6, the link target "a.txt" is 5, "#!/bin/sh\n" is 10, and
  // directories report 0.
  EXPECT_EQ(got, (std::vector<T>{T{"a.txt", 100644, 6, ""}, T{"empty", 40000, 0, ""},
                                 T{"link", 120000, 5, "a.txt"}, T{"run.sh", 100755, 10, ""},
                                 T{"sub", 40000, 0, ""}}));
  // The seeded default bookmark resolves by its full ref name to the head commit and carries that
  // commit's change.
  auto ref = store_.resolve_ref(seeded_.id, "refs/heads/main");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->target, seeded_.head.commit.oid);
  EXPECT_EQ(ref->change_id, seeded_.head.change.id);
}

// One apply_ops call and the tree expected after it. An empty path skips the tree check; a mode of
// 0 means the path must be absent.
struct OpCase {
  std::string name;
  std::vector<FileOp> ops;
  Code code;
  std::string path;          // checked after a success
  std::uint32_t mode;        // expected mode at `path`; 0: the path is gone
  std::string content = "";  // expected content at `path` (files and links)
};

TEST_F(StoreTest, ApplyOpsCases) {
  // Modes written with a leading 0 are C++ octal client forms (a Unix st_mode or bare bits); plain
  // 100644 is already the service's form. "create from a stored blob" passes a commit id, which is
  // not a blob, hence NotFound. In "all or nothing" the create succeeds alone, but the failed
  // delete must leave "kept" absent.
  const std::vector<OpCase> cases = {
      {"create with parents, unix exec mode",
       {CreateFileOp{"new/deep/f.txt", std::string("x"), 0100755}},
       Code::kOk,
       "new/deep/f.txt",
       100755,
       "x"},
      {"create without mode", {CreateFileOp{"f", std::string(""), 0}}, Code::kOk, "f", 100644, ""},
      {"create with bare permission bits",
       {CreateFileOp{"f", std::string("y"), 0644}},
       Code::kOk,
       "f",
       100644,
       "y"},
      {"create from a stored blob",
       {CreateFileOp{"copy", seeded_.head.commit.oid, 0}},
       Code::kNotFound,
       "",
       0},
      {"create over a directory",
       {CreateFileOp{"sub", std::string("x"), 0}},
       Code::kFailedPrecondition,
       "",
       0},
      {"create below a file",
       {CreateFileOp{"a.txt/f", std::string("x"), 0}},
       Code::kFailedPrecondition,
       "",
       0},
      {"modify keeps the mode",
       {ModifyFileOp{"run.sh", std::string("echo\n")}},
       Code::kOk,
       "run.sh",
       100755,
       "echo\n"},
      {"modify a missing file", {ModifyFileOp{"nope", std::string("x")}}, Code::kNotFound, "", 0},
      {"delete a non-empty directory",
       {DeletePathOp{"sub", false}},
       Code::kFailedPrecondition,
       "",
       0},
      {"delete a directory recursively", {DeletePathOp{"sub", true}}, Code::kOk, "sub", 0},
      {"delete an empty directory", {DeletePathOp{"empty", false}}, Code::kOk, "empty", 0},
      {"delete a missing path", {DeletePathOp{"nope", false}}, Code::kNotFound, "", 0},
      {"move a directory", {MovePathOp{"sub", "x/y"}}, Code::kOk, "x/y/b.txt", 100644, "b\n"},
      {"move into itself", {MovePathOp{"sub", "sub/inner"}}, Code::kInvalidArgument, "", 0},
      {"move onto a directory", {MovePathOp{"a.txt", "sub"}}, Code::kFailedPrecondition, "", 0},
      {"move replaces a file",
       {MovePathOp{"a.txt", "run.sh"}},
       Code::kOk,
       "run.sh",
       100644,
       "hello\n"},
      {"set mode from unix bits",
       {SetModeOp{"a.txt", 0100755}},
       Code::kOk,
       "a.txt",
       100755,
       "hello\n"},
      {"set mode in the service's form",
       {SetModeOp{"run.sh", 100644}},
       Code::kOk,
       "run.sh",
       100644,
       "#!/bin/sh\n"},
      {"set mode of a directory", {SetModeOp{"sub", 0100644}}, Code::kFailedPrecondition, "", 0},
      {"set symlink", {SetSymlinkOp{"l/2", "../a.txt"}}, Code::kOk, "l/2", 120000, "../a.txt"},
      {"set symlink with an empty target", {SetSymlinkOp{"l/3", ""}}, Code::kOk, "l/3", 120000, ""},
      {"a path that climbs out",
       {CreateFileOp{"../x", std::string("x"), 0}},
       Code::kInvalidArgument,
       "",
       0},
      {"an absolute path", {DeletePathOp{"/a.txt", false}}, Code::kInvalidArgument, "", 0},
      {"all or nothing",
       {CreateFileOp{"kept", std::string("x"), 0}, DeletePathOp{"nope", false}},
       Code::kNotFound,
       "kept",
       0},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeState change = fresh_change();
    auto applied = store_.apply_ops(seeded_.id, change.change.id, c.ops);
    // A success maps to kOk so both outcomes compare against the one expected code.
    EXPECT_EQ(applied.ok() ? Code::kOk : applied.error().code, c.code);
    if (c.path.empty()) continue;
    // Checked even after a failed apply (the all-or-nothing case), so any partial write would be
    // seen in the working tree.
    auto e = entry(tree_of(change), c.path);
    if (c.mode == 0) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->entry.mode, c.mode);
    EXPECT_EQ(content(e), c.content);
  }
}

TEST_F(StoreTest, OperationIdsAndSnapshots) {
  ChangeState change = fresh_change();
  const ChangeKey& id = change.change.id;
  auto first = store_.apply_ops(
      seeded_.id, id,
      {ModifyFileOp{"a.txt", std::string("one")}, CreateFileOp{"b.txt", std::string("two"), 0}});
  ASSERT_TRUE(first.ok());
  // A fresh change has no operations yet, so the first batch reports 0 as the previous id and
  // counts both ops as applied.
  EXPECT_EQ(first->previous_last_op_id, 0u);
  EXPECT_EQ(first->applied, 2u);
  auto second = store_.apply_ops(seeded_.id, id, {DeletePathOp{"run.sh", false}});
  ASSERT_TRUE(second.ok());
  // Operation ids chain: each batch's previous id is the last id of the batch before it, and ids
  // grow.
  EXPECT_EQ(second->previous_last_op_id, first->last_op_id);
  EXPECT_GT(second->last_op_id, first->last_op_id);

  auto snap = store_.snapshot_change(seeded_.id, id, "write a.txt");
  ASSERT_TRUE(snap.ok());
  // The snapshot folds in every operation so far, through the second batch's last id.
  EXPECT_EQ(snap->compacted_through_op_id, second->last_op_id);
  auto commit = store_.get_commit(seeded_.id, snap->commit);
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(commit->message, "write a.txt");
  EXPECT_EQ(commit->change_id, id);
  EXPECT_EQ(commit->parents, std::vector<Oid>{seeded_.head.commit.oid});
  EXPECT_EQ(content(entry(commit->tree, "a.txt")), "one");

  auto detail = store_.get_change(seeded_.id, id);
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(detail->state.change.commit, snap->commit);
  // Changed paths are compared with the first parent and come back sorted: a.txt modified, b.txt
  // created, run.sh deleted.
  EXPECT_EQ(detail->files, (std::vector<std::string>{"a.txt", "b.txt", "run.sh"}));
  // The snapshot stays readable after the change moves on.
  ASSERT_TRUE(store_.apply_ops(seeded_.id, id, {ModifyFileOp{"a.txt", std::string("3")}}).ok());
  ASSERT_TRUE(store_.snapshot_change(seeded_.id, id, "again").ok());
  // The first snapshot's tree still reads "one" after the change moved on to "3" and was
  // snapshotted again, so edits never alter stored trees.
  EXPECT_EQ(content(entry(commit->tree, "a.txt")), "one");
}

TEST_F(StoreTest, BookmarksCompareAndSwap) {
  const Oid& base = seeded_.head.commit.oid;
  auto created = store_.create_bookmark(seeded_.id, "topic", base);
  ASSERT_TRUE(created.ok());
  // Creating a bookmark under a taken name fails rather than moving it.
  EXPECT_EQ(store_.create_bookmark(seeded_.id, "topic", base).error().code, Code::kAlreadyExists);

  ChangeState other = fresh_change();
  // The move succeeds only while the caller's update_seq is the current one; the ref then takes
  // the change of the commit it points at.
  auto moved = store_.move_bookmark(seeded_.id, "topic", created->update_seq, other.commit.oid);
  ASSERT_TRUE(moved.ok());
  EXPECT_GT(moved->update_seq, created->update_seq);
  EXPECT_EQ(moved->change_id, other.change.id);
  // The sequence from before the move is stale, so this move is refused and the target stays on
  // other's commit.
  auto stale = store_.move_bookmark(seeded_.id, "topic", created->update_seq, base);
  EXPECT_EQ(stale.error().code, Code::kFailedPrecondition);
  EXPECT_EQ(store_.resolve_ref(seeded_.id, "refs/heads/topic")->target, other.commit.oid);

  EXPECT_EQ(store_.move_bookmark(seeded_.id, "absent", 0, base).error().code, Code::kNotFound);
  // Bookmarks are created by short name but resolved only by full ref name; the bare name is not
  // found.
  EXPECT_EQ(store_.resolve_ref(seeded_.id, "topic").error().code, Code::kNotFound);
  EXPECT_EQ(store_.create_bookmark(seeded_.id, "bad..name", base).error().code,
            Code::kInvalidArgument);
}

TEST_F(StoreTest, PagesFollowTokensAndRefuseForeignOnes) {
  std::vector<std::string> names;
  PageArgs page{2, ""};
  int pages = 0;
  do {
    auto got = store_.list_tree(seeded_.id, seeded_.head.commit.tree, page);
    ASSERT_TRUE(got.ok());
    for (const auto& e : got->items) names.push_back(e.entry.name);
    page.token = got->next_token;
    ++pages;
  } while (!page.token.empty());
  // Five root entries at two per page give pages of 2, 2 and 1, and only the last has an empty
  // token.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty", "link", "run.sh", "sub"}));

  auto first = store_.list_tree(seeded_.id, seeded_.head.commit.tree, {2, ""});
  Oid sub = entry(seeded_.head.commit.tree, "sub")->entry.oid;
  // A token is bound to the tree it was issued for: the root's token is refused on the "sub" tree.
  EXPECT_EQ(store_.list_tree(seeded_.id, sub, {2, first->next_token}).error().code,
            Code::kInvalidArgument);
  EXPECT_EQ(store_.list_tree(seeded_.id, seeded_.head.commit.tree, {2, "junk"}).error().code,
            Code::kInvalidArgument);

  for (const char* b : {"b1", "b2", "b3"}) {
    ASSERT_TRUE(store_.create_bookmark(seeded_.id, b, seeded_.head.commit.oid).ok());
  }
  auto refs = store_.list_refs(seeded_.id, "refs/heads/b", {2, ""});
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->items.size(), 2u);
  // A ref made between pages does not shift the next page.
  ASSERT_TRUE(store_.create_bookmark(seeded_.id, "b0", seeded_.head.commit.oid).ok());
  // The token resumes after the last name returned ("b2"), not at a count. An offset of 2 would
  // now return "b2" again, since "b0" sorts first; instead only "b3" comes back.
  auto rest = store_.list_refs(seeded_.id, "refs/heads/b", {2, refs->next_token});
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->items[0].name, "refs/heads/b3");
  EXPECT_TRUE(rest->next_token.empty());
}

TEST_F(StoreTest, AuthorizationByOrganisationKey) {
  store_.add_org("other", "other-key");
  EXPECT_TRUE(store_.authorize_repo(seeded_.id, "key").ok());
  // An empty key and a key that belongs to no organisation are both Unauthenticated.
  EXPECT_EQ(store_.authorize_repo(seeded_.id, "").error().code, Code::kUnauthenticated);
  EXPECT_EQ(store_.authorize_repo(seeded_.id, "wrong").error().code, Code::kUnauthenticated);
  // A valid key of another organisation does not learn that the repository exists.
  EXPECT_EQ(store_.authorize_repo(seeded_.id, "other-key").error().code, Code::kNotFound);
  // acme's key offered for "other" is Unauthenticated, while an organisation that does not exist
  // is NotFound.
  EXPECT_EQ(store_.authorize_org("other", "key").error().code, Code::kUnauthenticated);
  EXPECT_EQ(store_.authorize_org("nobody", "key").error().code, Code::kNotFound);
}

TEST(FixtureTest, ChangesConflictsAndBookmarks) {
  Store store;
  auto seeded = seed_from_fixture(store, R"({
    "orgs": {"acme": {"api_key": "k"}},
    "repos": [{"org": "acme", "name": "r", "tags": {"team": "core"},
      "changes": [
        {"label": "base", "message": "base",
         "files": {"a": "1", "x": {"content": "#!", "executable": true}, "l": {"symlink": "a"}}},
        {"label": "mid", "parent": "base", "files": {"b": "2"}, "delete": ["a"]},
        {"label": "top", "parent": "mid",
         "conflicts": {"c": {"adds": ["ours", "theirs"], "removes": ["old"]}}}
      ],
      "bookmarks": {"main": "top", "old": "base"}}]})",
                                  "unused");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  // The fixture holds one repository. Labels in the JSON name changes; each "parent" chains them
  // as base, mid, top, and "main" makes top the head.
  const SeededRepo& repo = (*seeded)[0];
  EXPECT_TRUE(store.authorize_repo(repo.id, "k").ok());
  EXPECT_EQ(repo.head.change.id, repo.changes.at("top").change.id);
  EXPECT_EQ(store.repo("acme", "r")->tags.at("team"), "core");

  // Listing walks parents from the head, newest first: a page of two holds top and mid, and the
  // next token leads to base alone.
  auto changes = store.list_changes(repo.id, repo.head.commit.oid, {2, ""});
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->items.size(), 2u);
  EXPECT_EQ(changes->items[0].change.id, repo.changes.at("top").change.id);
  EXPECT_EQ(changes->items[1].change.id, repo.changes.at("mid").change.id);
  auto last = store.list_changes(repo.id, repo.head.commit.oid, {2, changes->next_token});
  ASSERT_EQ(last->items.size(), 1u);
  EXPECT_EQ(last->items[0].change.id, repo.changes.at("base").change.id);
  EXPECT_TRUE(last->next_token.empty());

  auto top = store.get_change(repo.id, repo.head.change.id);
  ASSERT_EQ(top->state.change.conflicts.size(), 1u);
  const ConflictTerms& terms = top->state.change.conflicts.at("c");
  EXPECT_EQ(terms.adds.size(), 2u);
  // Conflict terms given as text are stored as blobs, so the removed term reads back as "old".
  EXPECT_EQ(**store.get_blob(repo.id, terms.removes.at(0)), "old");
  EXPECT_FALSE(top->state.commit.conflicts.empty());

  // A change made on a conflicted commit starts conflicted; writing the path resolves it.
  auto child = store.create_change(repo.id, {repo.head.commit.oid});
  // The child inherits the one conflicted path "c" from its conflicted parent commit.
  EXPECT_EQ(child->change.conflicts.size(), 1u);
  ASSERT_TRUE(
      store.apply_ops(repo.id, child->change.id, {ModifyFileOp{"c", std::string("ok")}}).ok());
  // Writing the conflicted path through apply_ops clears its conflict on the change.
  EXPECT_TRUE(store.get_change(repo.id, child->change.id)->state.change.conflicts.empty());
}

}  // namespace
}  // namespace kivo::fake

namespace kivo::fake {
namespace {

// Readers of one repository go on while organisations and repositories are added and another
// repository is written: each sees a whole registry and whole repositories (run under TSan).
TEST(StoreConcurrency, ReadsWhileTheRegistryAndAnotherRepositoryChange) {
  // Readers only touch repository "read" while the main thread adds organisations and
  // repositories, each republishing the index, and writes blobs into "write".
  Store store;
  store.add_org("acme", "key");
  const std::string repo = store.create_repo("acme", "read", "main").value();
  const Oid blob = store.put_blob(repo, "content").value();
  const std::string other = store.create_repo("acme", "write", "main").value();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // The flag is set once the writer loop ends, so readers overlap every registry change.
      while (!done.load()) {
        EXPECT_TRUE(store.authorize_repo(repo, "key").ok());
        auto got = store.get_blob(repo, blob);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(**got, "content");
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    store.add_org("org" + std::to_string(i), "key" + std::to_string(i));
    ASSERT_TRUE(store.create_repo("org" + std::to_string(i), "r", "main").ok());
    ASSERT_TRUE(store.put_blob(other, std::to_string(i)).ok());
  }
  done = true;
  for (auto& reader : readers) reader.join();
  // The last organisation added is visible and its key works once all writes are done.
  EXPECT_TRUE(store.authorize_repo(store.repo_id("org49", "r").value(), "key49").ok());
}

// A tree edited in place (an entry put where it sorts) is the tree built whole from the same files:
// same id, and every listing in git's order (a directory sorts as if its name ended with '/').
// Names that sort around '/' ("a", "a-", "a.b", "a0") meet as files and as directories, in deep
// trees of few names and in a directory wide enough that its entries span several of the runs a
// tree is kept in.
TEST(StoreEdits, EditedTreesAreTheTreesBuiltWhole) {
  struct Row {
    const char* label;
    // Wide seeds 400 root files besides the five tricky names, so the root alone has 405 entries,
    // still within one 1000-entry page.
    int wide;           // files "w000".. in the root at the start
    std::size_t depth;  // paths have up to this many directories
    int steps;
  };
  for (const Row& row : {Row{"deep", 0, 2, 400}, Row{"wide", 400, 1, 1200}}) {
    SCOPED_TRACE(row.label);
    Store store;
    store.add_org("acme", "key");
    const std::string repo = store.create_repo("acme", "edits", "main").value();
    std::vector<std::string> names = {"a", "a-", "a.b", "a0", "b"};
    std::vector<SeedFile> seeded;
    for (int i = 0; i < row.wide; ++i) {
      names.push_back(fmt::format("w{:03}", i));
      seeded.push_back({names.back(), std::string("seed"), kModeFile});
    }
    const Oid start = store.build_tree(repo, seeded).value();
    const ChangeKey change = store.commit_change(repo, {}, start, "start").value().change.id;
    // A fixed seed makes every run apply the same sequence of operations, so a failing step number
    // can be reproduced.
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random_path = [&] {
      std::string path = names[pick(names.size())];
      // pick(depth + 1) adds 0 to depth extra segments, so a path has at most depth directories
      // above its last name.
      for (std::size_t depth = pick(row.depth + 1); depth > 0; --depth) {
        path += "/" + names[pick(names.size())];
      }
      return path;
    };
    int applied = 0;
    for (int step = 0; step < row.steps; ++step) {
      FileOp op;
      switch (pick(4)) {
        case 0:
          op = CreateFileOp{random_path(), std::to_string(step), 0};
          break;
        case 1:
          op = DeletePathOp{random_path(), true};
          break;
        case 2:
          op = MovePathOp{random_path(), random_path()};
          break;
        default:
          op = SetSymlinkOp{random_path(), std::to_string(step)};
          break;
      }
      // Random ops often fail (a missing path, a file in the way); since a failed apply changes
      // nothing, the op is skipped and only successes are counted.
      if (!store.apply_ops(repo, change, {op}).ok()) continue;
      ++applied;
      const Oid tree = store.get_change(repo, change).value().state.change.tree;
      // Walks the edited tree: its files and empty directories, checking each listing's order.
      std::vector<SeedFile> files;
      std::vector<std::string> empty_dirs;
      std::function<void(const Oid&, const std::string&)> walk = [&](const Oid& oid,
                                                                     const std::string& prefix) {
        auto page = store.list_tree(repo, oid, {1000, ""});
        ASSERT_TRUE(page.ok());
        // A directory with no entries is recorded so the rebuild recreates it; the root is left
        // out because build_tree makes it anyway.
        if (page->items.empty() && !prefix.empty()) empty_dirs.push_back(prefix);
        std::string previous;
        for (const ListedEntry& e : page->items) {
          // A directory's key ends in '/'. For file "a-", dir "a", file "a.b" and file "a0", the
          // keys sort "a-", "a.b", "a/", "a0", because '-' and '.' come before '/' and '0' after
          // it.
          const std::string key = e.entry.name + (e.entry.mode == kModeDir ? "/" : "");
          // previous starts empty and every name is non-empty, so the first entry always passes.
          EXPECT_LT(previous, key) << "step " << step << " in '" << prefix << "'";
          previous = key;
          const std::string path = prefix.empty() ? e.entry.name : prefix + "/" + e.entry.name;
          if (e.entry.mode == kModeDir)
            walk(e.entry.oid, path);
          else
            files.push_back({path, e.entry.oid, e.entry.mode});
        }
      };
      walk(tree, "");
      auto whole = store.build_tree(repo, files, empty_dirs);
      ASSERT_TRUE(whole.ok()) << whole.error().message;
      // Ids are compared as hex so a mismatch prints readable values along with the failing step.
      ASSERT_EQ(to_hex(*whole), to_hex(tree)) << "step " << step;
    }
    // Enough operations must succeed for the comparison to have covered real edits.
    EXPECT_GT(applied, 100);
  }
}

}  // namespace
}  // namespace kivo::fake
