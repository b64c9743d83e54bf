#include "core/heap_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/temp_dir_for_tests.h"

namespace kivo::core {
namespace {

class HeapTreeTest : public ::testing::Test {
 protected:
  // A tree over a heap of its own, as each instance has.
  HeapTree& make_tree() {
    auto heap = EphemeralHeap::create(tmp_.path() / fmt::format("heap_{}", ++made_), 64 * 1024);
    EXPECT_TRUE(heap) << fmt::format("{}", heap.error());
    tree_.emplace(std::move(heap).value());
    return *tree_;
  }

  support::TempDirForTests tmp_;
  int made_ = 0;
  std::optional<HeapTree> tree_;
};

TEST_F(HeapTreeTest, EnsureDirsGoesOnFromTheDirectoryItLastReached) {
  // mkdir -p of a deep path asks for each directory below the one before: 1,000 levels step
  // through each heap directory once, not through every one above it again.
  HeapTree& tree = make_tree();
  std::string path = "top";
  for (int level = 0; level < 1000; ++level) {
    if (level > 0) path += "/d";
    ASSERT_NE(tree.ensure_dirs("acme", "demo", path), nullptr);
  }
  EXPECT_EQ(tree.heap().resolve("acme", "demo", path), tree.ensure_dirs("acme", "demo", path));
  EXPECT_LE(tree.steps(), 2000u);
  EXPECT_EQ(tree.dir_at("acme", "demo", path), tree.heap().resolve("acme", "demo", path));
  // A missing level below the remembered one ends the plain walk, which makes nothing.
  EXPECT_EQ(tree.dir_at("acme", "demo", path + "/x"), nullptr);
  EXPECT_EQ(tree.heap().resolve("acme", "demo", path + "/x"), nullptr);
  // Another repository's path is walked from its own root.
  EXPECT_EQ(tree.dir_at("acme", "other", path), nullptr);
}

TEST_F(HeapTreeTest, EnsureDirsWalksAgainOnceADirectoryLeftTheHeap) {
  // A directory removed or replaced since the last walk is not walked on from: the names made
  // after it land in the repository's tree, each case by the paths asked next.
  struct Case {
    std::string_view gone;  // the name removed from "a" after "a/b/c" was reached
    std::string_view next;
  };
  for (const Case& c : {Case{"b", "a/b/c/d"}, Case{"b", "a/b"}, Case{"x", "a/b/c/e"}}) {
    HeapTree& tree = make_tree();
    EphemeralHeap& heap = tree.heap();
    (void)tree.ensure_dirs("acme", "demo", "a/x");
    NodeRef reached = tree.ensure_dirs("acme", "demo", "a/b/c");
    (void)EphemeralHeap::remove_child(*heap.resolve("acme", "demo", "a"), c.gone);
    NodeRef made = tree.ensure_dirs("acme", "demo", c.next);
    EXPECT_EQ(heap.resolve("acme", "demo", c.next), made) << c.gone << " " << c.next;
    if (c.gone == "x") {
      EXPECT_EQ(heap.resolve("acme", "demo", "a/b/c"), reached);
    }
  }
  // The repository's root dropped: its names are made again under the new one.
  HeapTree& tree = make_tree();
  EphemeralHeap& heap = tree.heap();
  (void)tree.ensure_dirs("acme", "demo", "a/b");
  heap.remove_repo("acme", "demo");
  NodeRef made = tree.ensure_dirs("acme", "demo", "a/b/c");
  EXPECT_EQ(heap.resolve("acme", "demo", "a/b/c"), made);
}

TEST_F(HeapTreeTest, EnsureDirsFollowsWhatExistsAndMakesTheRest) {
  HeapTree& tree = make_tree();
  EphemeralHeap& heap = tree.heap();
  NodeRef made = tree.ensure_dirs("acme", "demo", "a//b/");
  EXPECT_EQ(heap.resolve("acme", "demo", "a/b"), made);
  EXPECT_EQ(EphemeralHeap::attr(*made).perm, 0755);
  EXPECT_EQ(tree.ensure_dirs("acme", "demo", "a/b"), made);
  EXPECT_EQ(tree.ensure_dirs("acme", "demo", ""), heap.repo_root("acme", "demo"));

  auto file = heap.new_file({}, 0644);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*made, "f", file.value()).ok());
  // A last component that exists is returned whatever its kind.
  EXPECT_EQ(tree.ensure_dirs("acme", "demo", "a/b/f"), file.value());
  // Below a file the walk goes on in a directory attached nowhere.
  NodeRef detached = tree.ensure_dirs("acme", "demo", "a/b/f/g");
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(EphemeralHeap::attr(*detached).kind, data::EntryKind::Dir);
  EXPECT_EQ(heap.resolve("acme", "demo", "a/b/f/g"), nullptr);
}

}  // namespace
}  // namespace kivo::core
