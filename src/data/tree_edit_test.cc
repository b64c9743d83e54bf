#include "data/tree_edit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "data/object_ids.h"
#include "fake_service.h"

namespace kivo::data {
namespace {

namespace tree_mode = protocol::tree_mode;

std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A repository of the fake service's store, and its trees as the service lists them.
class TreeEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.add_org("acme", "key");
    repo_ = store_.create_repo("acme", "r", "main").value();
    root_ = store_
                .build_tree(repo_,
                            {{"a.txt", std::string("a")},
                             {"a-b", std::string("dash")},
                             {"tool", std::string("#!"), fake::kModeExec},
                             {"ln", std::string("a.txt"), fake::kModeLink},
                             {"a/x.txt", std::string("x")},
                             {"a/deep/y.txt", std::string("y")}},
                            {"empty"})
                .value();
    change_ = store_.commit_change(repo_, {}, root_, "base").value().change.id;
  }

  // The listing of `tree` as the service sends it.
  std::vector<DirEntry> listing(const fake::Oid& tree) const {
    std::vector<DirEntry> out;
    fake::PageArgs page;
    do {
      auto got = store_.list_tree(repo_, tree, page).value();
      for (const fake::ListedEntry& e : got.items) {
        DirEntry d;
        d.name = e.entry.name;
        d.mode = e.entry.mode;
        d.size = e.size;
        const protocol::ObjectIdBytes id = e.entry.oid;
        if (e.entry.mode == fake::kModeDir) {
          d.kind = EntryKind::Dir;
          d.object = {EntryObject::Tree{protocol::TreeId(id)}};
        } else {
          d.kind = e.entry.mode == fake::kModeLink ? EntryKind::Symlink : EntryKind::File;
          d.object = {EntryObject::Blob{id}};
        }
        out.push_back(std::move(d));
      }
      page.token = got.next_token;
    } while (!page.token.empty());
    return out;
  }

  // Every tree below (and with) `tree`, listed, as a cache holding them would answer.
  void cache_all(const fake::Oid& tree) {
    std::vector<DirEntry> entries = listing(tree);
    for (const DirEntry& e : entries) {
      if (const auto* t = std::get_if<EntryObject::Tree>(&e.object.v)) cache_all(t->id.bytes());
    }
    cache_[protocol::TreeId(tree)] = std::make_shared<const TreeListing>(entries);
  }

  TreeEditor editor(const fake::Oid& root) {
    return TreeEditor(
        protocol::TreeId(root),
        [this](const protocol::TreeId& id) -> std::optional<std::vector<DirEntry>> {
          auto it = cache_.find(id);
          if (it == cache_.end()) return std::nullopt;
          return it->second->entries();
        },
        [](const protocol::TreeId&) { return false; });
  }

  // The root tree after the service applied `ops`.
  fake::Oid applied(const std::vector<fake::FileOp>& ops) {
    EXPECT_TRUE(store_.add_commit(repo_, change_, ops, "edit").ok());
    return store_.get_change(repo_, change_).value().state.change.tree;
  }

  fake::Store store_;
  std::string repo_;
  fake::Oid root_{};
  fake::ChangeKey change_{};
  std::map<protocol::TreeId, SharedListing> cache_;
};

TEST_F(TreeEditTest, IdsAreTheServiceIds) {
  for (std::string content : {std::string(), std::string("abc"), std::string(1000, 'z')}) {
    EXPECT_EQ(blob_object_id(span_of(content)), fake::hash_object("blob", content));
  }
  // An empty file's content may come without any storage (a null data pointer).
  EXPECT_EQ(blob_object_id(std::span<const std::uint8_t>()), fake::hash_object("blob", ""));
  EXPECT_EQ(fmt::format("{}", fake::to_hex(sha1(span_of("abc")))),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Both ways of hashing, across the lengths where the padding takes one or two blocks.
  std::string bytes;
  for (std::size_t n = 0; n <= 300; ++n) {
    EXPECT_EQ(sha1(span_of(bytes)), object_ids_detail::sha1_portable(span_of(bytes))) << n;
    bytes.push_back(static_cast<char>(n * 131 + 7));
  }
  // Every tree of the seeded repository, in the order the service lists it.
  cache_all(root_);
  // And a wide one: entries cross the hashing buffer's edges at every offset, modes change from
  // one entry to the next, and one name is longer than the buffer.
  std::vector<fake::SeedFile> wide;
  for (int i = 0; i < 400; ++i) {
    wide.push_back({fmt::format("w/{}{:03}", std::string(static_cast<std::size_t>(i % 37), 'n'), i),
                    std::to_string(i), i % 3 == 0 ? fake::kModeExec : fake::kModeFile});
  }
  wide.push_back({"w/" + std::string(5000, 'L'), std::string("long")});
  wide.push_back({"w/sub/z", std::string("z")});
  cache_all(store_.build_tree(repo_, wide).value());
  for (const auto& [id, entries] : cache_) EXPECT_EQ(tree_object_id(*entries), id);
}

// Each change, derived from the cached old trees, arrives at the tree the service made, and every
// derived listing is what the service lists for that id.
TEST_F(TreeEditTest, DerivedTreesAreTheServiceTrees) {
  auto blob = [](std::string_view s) { return blob_object_id(span_of(s)); };
  struct Row {
    std::string name;
    TreeChange change;
    fake::FileOp op;
  };
  const std::vector<Row> rows = {
      {"put new",
       {TreeChange::Put{"a/new.txt", tree_mode::kFile, EntryKind::File, blob("n"), 1}},
       fake::CreateFileOp{"a/new.txt", std::string("n"), 0100644}},
      {"put sorts as the object order",
       {TreeChange::Put{"a.b", tree_mode::kExec, EntryKind::File, blob("ab"), 2}},
       fake::CreateFileOp{"a.b", std::string("ab"), 0100755}},
      {"put over a file",
       {TreeChange::Put{"tool", tree_mode::kFile, EntryKind::File, blob(""), 0}},
       fake::CreateFileOp{"tool", std::string(), 0100644}},
      {"put makes directories",
       {TreeChange::Put{"n1/n2/f", tree_mode::kFile, EntryKind::File, blob("f"), 1}},
       fake::CreateFileOp{"n1/n2/f", std::string("f"), 0}},
      {"link",
       {TreeChange::Put{"a/deep/l", tree_mode::kLink, EntryKind::Symlink, blob("y.txt"), 5}},
       fake::SetSymlinkOp{"a/deep/l", "y.txt"}},
      {"content",
       {TreeChange::Content{"a/deep/y.txt", blob("yy"), 2}},
       fake::ModifyFileOp{"a/deep/y.txt", std::string("yy")}},
      {"mode", {TreeChange::Mode{"a.txt", tree_mode::kExec}}, fake::SetModeOp{"a.txt", 0100755}},
      {"remove a file", {TreeChange::Remove{"a/x.txt"}}, fake::DeletePathOp{"a/x.txt", false}},
      {"remove a directory", {TreeChange::Remove{"empty"}}, fake::DeletePathOp{"empty", false}},
      {"move between directories over a file",
       {TreeChange::Move{"a/deep/y.txt", "a.txt"}},
       fake::MovePathOp{"a/deep/y.txt", "a.txt"}},
      {"move a directory", {TreeChange::Move{"a/deep", "z"}}, fake::MovePathOp{"a/deep", "z"}},
      {"move in place", {TreeChange::Move{"ln", "ln"}}, fake::MovePathOp{"ln", "ln"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fake::Oid before = store_.get_change(repo_, change_).value().state.change.tree;
    cache_.clear();
    cache_all(before);
    TreeEditor e = editor(before);
    ASSERT_TRUE(e.apply(row.change));
    const fake::Oid after = applied({row.op});
    auto derived = std::move(e).finish(protocol::TreeId(after));
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(derived->back().id, protocol::TreeId(after));
    for (const TreeEditor::Derived& d : *derived) {
      EXPECT_EQ(d.entries, listing(d.id.bytes())) << fake::to_hex(d.id.bytes());
    }
  }
}

// Each derived tree names the tree it replaces at its path (none for a directory the change made)
// and the entries the change gave a new object there, and only those.
TEST_F(TreeEditTest, DerivedTreesNameWhatTheyReplaceAndWhatWasPut) {
  auto blob = [](std::string_view s) { return blob_object_id(span_of(s)); };
  // The tree at `path` below `root` ("" is the root itself), none when there is none.
  auto tree_at = [&](fake::Oid root, const std::string& path) -> std::optional<protocol::TreeId> {
    std::string rest = path;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string name = rest.substr(0, slash);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
      std::optional<fake::Oid> next;
      for (const DirEntry& e : listing(root)) {
        if (const auto* t = std::get_if<EntryObject::Tree>(&e.object.v); t && e.name == name) {
          next = t->id.bytes();
        }
      }
      if (!next) return std::nullopt;
      root = *next;
    }
    return protocol::TreeId(root);
  };
  struct Tree {
    std::string path;
    std::vector<std::string> added;
  };
  struct Row {
    std::string name;
    std::vector<TreeChange> changes;
    fake::FileOp op;
    std::vector<Tree> trees;  // deepest first, as finish gives them
  };
  const std::vector<Row> rows = {
      {"put new",
       {{TreeChange::Put{"a/new.txt", tree_mode::kFile, EntryKind::File, blob("n"), 1}}},
       fake::CreateFileOp{"a/new.txt", std::string("n"), 0100644},
       {{"a", {"new.txt"}}, {"", {}}}},
      {"put makes directories",
       {{TreeChange::Put{"n1/n2/f", tree_mode::kFile, EntryKind::File, blob("f"), 1}}},
       fake::CreateFileOp{"n1/n2/f", std::string("f"), 0},
       {{"n1/n2", {"f"}}, {"n1", {"n2"}}, {"", {"n1"}}}},
      {"content",
       {{TreeChange::Content{"a/deep/y.txt", blob("yy"), 2}}},
       fake::ModifyFileOp{"a/deep/y.txt", std::string("yy")},
       {{"a/deep", {"y.txt"}}, {"a", {}}, {"", {}}}},
      {"mode",
       {{TreeChange::Mode{"a.txt", tree_mode::kExec}}},
       fake::SetModeOp{"a.txt", 0100755},
       {{"", {}}}},
      {"move a directory",
       {{TreeChange::Move{"a/deep", "z"}}},
       fake::MovePathOp{"a/deep", "z"},
       {{"a", {}}, {"", {"z"}}}},
      {"put, then removed",
       {{TreeChange::Put{"a/gone", tree_mode::kFile, EntryKind::File, blob("g"), 1}},
        {TreeChange::Remove{"a/x.txt"}},
        {TreeChange::Remove{"a/gone"}}},
       fake::DeletePathOp{"a/x.txt", false},
       {{"a", {}}, {"", {}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fake::Oid before = store_.get_change(repo_, change_).value().state.change.tree;
    cache_.clear();
    cache_all(before);
    TreeEditor e = editor(before);
    for (const TreeChange& c : row.changes) ASSERT_TRUE(e.apply(c));
    const fake::Oid after = applied({row.op});
    auto derived = std::move(e).finish(protocol::TreeId(after));
    ASSERT_TRUE(derived.has_value());
    ASSERT_EQ(derived->size(), row.trees.size());
    for (std::size_t i = 0; i < row.trees.size(); ++i) {
      const TreeEditor::Derived& d = (*derived)[i];
      SCOPED_TRACE(row.trees[i].path);
      EXPECT_EQ(tree_at(after, row.trees[i].path), d.id);
      EXPECT_EQ(d.replaced, tree_at(before, row.trees[i].path));
      std::vector<std::string> added;
      for (const DirEntry& a : d.added) {
        added.push_back(a.name);
        // The entry as the new tree holds it.
        EXPECT_NE(std::find(d.entries.begin(), d.entries.end(), a), d.entries.end()) << a.name;
      }
      EXPECT_EQ(added, row.trees[i].added);
    }
  }
}

// A directory whose tree was loaded by an earlier change, or one above it, is neither moved nor
// removed (its loaded trees would describe it at its old path); a file beside it is.
TEST_F(TreeEditTest, LoadedDirectoriesStayWhereTheyAre) {
  auto blob = [](std::string_view s) { return blob_object_id(span_of(s)); };
  const TreeChange load_deep{TreeChange::Content{"a/deep/y.txt", blob("yy"), 2}};
  struct Row {
    std::string name;
    TreeChange second;
    bool applies;
  };
  const std::vector<Row> rows = {
      {"move the loaded directory", {TreeChange::Move{"a/deep", "z"}}, false},
      {"move a directory above it", {TreeChange::Move{"a", "z"}}, false},
      {"remove the loaded directory", {TreeChange::Remove{"a/deep"}}, false},
      {"move a file beside it", {TreeChange::Move{"a/x.txt", "b.txt"}}, true},
      {"move a file named as its prefix", {TreeChange::Move{"a-b", "a/deep/c"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cache_.clear();
    cache_all(root_);
    TreeEditor e = editor(root_);
    ASSERT_TRUE(e.apply(load_deep));
    EXPECT_EQ(e.apply(row.second), row.applies);
    EXPECT_EQ(std::move(e).finish().has_value(), row.applies);
  }
}

// A file made hundreds of directories below the root makes each of them, with the service's ids.
TEST_F(TreeEditTest, DerivesADeepPath) {
  std::string path = "n";
  for (int i = 1; i < 500; ++i) path += "/d";
  path += "/f";
  cache_all(root_);
  TreeEditor e = editor(root_);
  ASSERT_TRUE(e.apply(TreeChange{
      TreeChange::Put{path, tree_mode::kFile, EntryKind::File, blob_object_id(span_of("f")), 1}}));
  const fake::Oid after = applied({fake::CreateFileOp{path, std::string("f"), 0}});
  auto derived = std::move(e).finish(protocol::TreeId(after));
  ASSERT_TRUE(derived.has_value());
  ASSERT_EQ(derived->size(), 501u);
  for (const TreeEditor::Derived& d : *derived) {
    EXPECT_EQ(d.entries, listing(d.id.bytes())) << fake::to_hex(d.id.bytes());
  }
}

// Nothing is derived from a listing that is not its tree's, nor kept when the service's new root
// is another than the derived one.
TEST_F(TreeEditTest, RefusesWhatItCannotProve) {
  cache_all(root_);
  const TreeChange change{
      TreeChange::Put{"a/n", tree_mode::kFile, EntryKind::File, blob_object_id(span_of("n")), 1}};
  const fake::Oid after = applied({fake::CreateFileOp{"a/n", std::string("n"), 0}});
  {
    TreeEditor e = editor(root_);
    ASSERT_TRUE(e.apply(change));
    EXPECT_FALSE(std::move(e).finish(protocol::TreeId(root_)).has_value());
  }
  {
    // The listing cached for "a" lacks an entry the tree has.
    const auto& top = *cache_[protocol::TreeId(root_)];
    auto named_a =
        std::find_if(top.begin(), top.end(), [](const DirEntry& d) { return d.name == "a"; });
    ASSERT_NE(named_a, top.end());
    const protocol::TreeId a = std::get<EntryObject::Tree>(named_a->object.v).id;
    std::vector<DirEntry> shorter = cache_[a]->entries();
    shorter.pop_back();
    cache_[a] = std::make_shared<const TreeListing>(std::move(shorter));
    TreeEditor e = editor(root_);
    EXPECT_FALSE(e.apply(change));
    EXPECT_FALSE(std::move(e).finish(protocol::TreeId(after)).has_value());
  }
  {
    cache_.erase(protocol::TreeId(root_));
    TreeEditor e = editor(root_);
    EXPECT_FALSE(e.apply(change));
  }
}

// A binary search in a listing in object order finds every name it holds, a directory's among
// names that sort between its own and its key ("a" as "a/", after "a-b" and "a.txt"), and nothing
// for a name it lacks.
TEST_F(TreeEditTest, FindsNamesInObjectOrder) {
  const std::vector<DirEntry> top = listing(root_);
  ASSERT_EQ(top.size(), 6u);
  for (const DirEntry& e : top) {
    const DirEntry* found = find_in_object_order(top, e.name);
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found, &e);
  }
  for (std::string_view missing : {"", "b", "a/", "a/x.txt", "a.tx", "emptyy", "0"}) {
    EXPECT_EQ(find_in_object_order(top, missing), nullptr) << missing;
  }
  EXPECT_EQ(find_in_object_order({}, "a"), nullptr);
}

}  // namespace
}  // namespace kivo::data
