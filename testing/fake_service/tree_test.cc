#include "tree.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kivo::fake {
namespace {

std::string whole_body(const std::vector<TreeEntry>& entries) {
  std::string body;
  for (const TreeEntry& e : entries) {
    body += std::to_string(e.mode) + ' ' + e.name + '\0';
    body.append(as_bytes(e.oid));
  }
  return body;
}

void expect_same(const Tree& tree, const std::vector<TreeEntry>& model, int step) {
  ASSERT_EQ(tree.size(), model.size()) << "step " << step;
  const std::vector<TreeEntry> got = tree.entries();
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(got[i].name, model[i].name) << "step " << step << " at " << i;
    ASSERT_EQ(got[i].mode, model[i].mode) << "step " << step << " at " << i;
    ASSERT_EQ(got[i].oid, model[i].oid) << "step " << step << " at " << i;
    if (i % 97 == 0) {
      ASSERT_EQ(tree[i].name, model[i].name) << "step " << step << " at " << i;
    }
  }
  ASSERT_EQ(to_hex(tree.id()), to_hex(hash_object("tree", whole_body(model)))) << "step " << step;
}

// A tree edited in pieces (removals, insertions, replacements and moves anywhere, across the
// runs it is kept in, until it is empty and again after) holds the entries, and has the id, of
// the same entries hashed whole.
TEST(Tree, EditsAreTheEntriesHashedWhole) {
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto entry = [&](int step) {
    TreeEntry e{"n" + std::to_string(step), pick(2) ? kModeFile : kModeDir, {}};
    e.oid[0] = static_cast<std::uint8_t>(step);
    e.oid[19] = static_cast<std::uint8_t>(step >> 8);
    return e;
  };
  std::vector<TreeEntry> model;
  for (int i = 0; i < 300; ++i) model.push_back(entry(-i));
  Tree tree(model);
  expect_same(tree, model, -1);
  for (int step = 0; step < 3000; ++step) {
    const std::size_t n = model.size();
    // Shrinks in the middle third of the run, so that the tree empties and grows again.
    const bool shrink = step >= 1000 && step < 2000;
    const std::size_t removed = n == 0 || (!shrink && pick(3) == 0) ? n : pick(n);
    const bool add = !shrink || n == 0;
    const std::size_t at = pick(3) == 0 ? removed : pick(n + 1);
    std::optional<TreeEntry> added;
    if (add) added = entry(step);
    std::vector<TreeEntry> next;
    for (std::size_t i = 0; i <= n; ++i) {
      if (added && i == at) next.push_back(*added);
      if (i < n && i != removed) next.push_back(model[i]);
    }
    model = std::move(next);
    tree = tree.edited(removed, at, std::move(added));
    expect_same(tree, model, step);
    if (step == 1999) {
      ASSERT_LT(model.size(), 10u);
    }
  }
  EXPECT_EQ(to_hex(Tree().id()), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

// In a tree of many runs, new content of an entry (the size kept, hashed on from a mark) and now
// and then a new or removed name (the size changed, hashed whole), in any run, give the id of the
// same entries hashed whole; so does a version edited from one edited before.
TEST(Tree, EditsKeepingTheSizeHashFromAMark) {
  std::mt19937 rng(5);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<TreeEntry> model;
  for (int i = 0; i < 3000; ++i) {
    model.push_back({"f" + std::to_string(10000 + i), i % 5 == 0 ? kModeExec : kModeFile, {}});
  }
  Tree tree(model);
  const Tree first = tree;
  for (int step = 0; step < 400; ++step) {
    const std::size_t n = model.size();
    std::size_t removed = pick(n), at = removed;
    TreeEntry e = model[removed];
    if (step % 10 == 9) {  // a longer name, in the same place
      e.name += "x";
    } else {
      e.oid[pick(20)] ^= static_cast<std::uint8_t>(1 + pick(255));
    }
    if (step % 25 == 24) {  // removed only: the entry before it moves up
      removed = at = pick(n);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(removed));
      tree = tree.edited(removed, at, std::nullopt);
    } else {
      model[removed] = e;
      tree = tree.edited(removed, at, e);
    }
    expect_same(tree, model, step);
  }
  // The first version is as it was: its marks are shared, never changed.
  EXPECT_EQ(to_hex(first.id()), to_hex(Tree(first.entries()).id()));
}

}  // namespace
}  // namespace kivo::fake
