#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_fixture_test_util.h"

namespace kivo::core {
namespace {

using testing::CoreTest;

class MutateTest : public CoreTest {
 protected:
  // Calls that would change something on the service.
  std::uint64_t write_calls() const {
    auto& control = fake_->control();
    return control.call_count("ApplyOps") + control.call_count("SnapshotChange") +
           control.call_count("CreateChange");
  }
};

TEST_F(MutateTest, MkdirIsLocalAlsoOnAReadOnlyInstance) {
  for (const bool read_only : {false, true}) {
    data::FsConfig cfg = config();
    cfg.read_only = read_only;
    KivoLL ll = make_ll(std::move(cfg));
    InodeHandle repo = walk(ll, "acme/demo");
    auto made = ll.mkdir(repo, "newdir", 040755);
    ASSERT_TRUE(made.ok()) << fmt::format("{}", made.error());
    auto [dir, attr] = std::move(made).value();
    EXPECT_EQ(attr.kind, data::EntryKind::Dir);
    EXPECT_EQ(attr.perm, 0755);
    EXPECT_EQ(attr.parent, repo.ino());
    EXPECT_TRUE(std::holds_alternative<InodeBacking::Local>(record(ll, dir.ino())->backing.v));

    // Its children are found through the heap, one level and two levels down.
    ASSERT_TRUE(ll.mkdir(dir, "inner", 0700).ok());
    auto [inner, inner_attr] = must_lookup(ll, dir, "inner");
    EXPECT_EQ(inner_attr.perm, 0700);
    ASSERT_TRUE(ll.mkdir(inner, "leaf", 0755).ok());
    EXPECT_NE(ll->ephemeral_heap.resolve("acme", "demo", "newdir/inner/leaf"), nullptr);
    EXPECT_EQ(write_calls(), 0u) << "read_only=" << read_only;
  }
}

TEST_F(MutateTest, MkdirKeepsTheLowTwelveModeBits) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {040755, 0755}, {01777, 01777}, {0700, 0700}, {0177777, 07777}};
  int i = 0;
  for (const auto& [mode, perm] : cases) {
    auto made = ll.mkdir(repo, fmt::format("d{}", i++), mode);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.value().second.perm, perm) << std::oct << mode;
  }
}

TEST_F(MutateTest, MkdirAtAnIgnoredPathIsAnEphemeralNode) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  auto made = ll.mkdir(repo, "build", 0755);
  ASSERT_TRUE(made.ok());
  const auto* eph =
      std::get_if<InodeBacking::Ephemeral>(&record(ll, made.value().first.ino())->backing.v);
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(ll->ephemeral_heap.resolve("acme", "demo", "build"), eph->node);
  // A child of it goes into that node directly.
  ASSERT_TRUE(ll.mkdir(made.value().first, "out", 0755).ok());
  EXPECT_TRUE(EphemeralHeap::child(*eph->node, "out").has_value());
}

TEST_F(MutateTest, MkdirTouchesTheParentAndReusesTheBoundNumber) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  const WallTime before = record(ll, repo.ino())->attr.mtime;
  const std::uint64_t bound = ll.child_ino(repo.ino(), "fresh");
  auto made = ll.mkdir(repo, "fresh", 0755);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().first.ino(), bound);
  EXPECT_GE(record(ll, repo.ino())->attr.mtime, before);
  EXPECT_GE(record(ll, repo.ino())->attr.mtime, made.value().second.crtime);
  // An existing record of the number is kept and answered.
  auto again = ll.mkdir(repo, "fresh", 0700);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().second, made.value().second);
  EXPECT_EQ(record(ll, bound)->ref_count, 2u);

  ll.touch_mtime(999'999);
  EXPECT_FALSE(record(ll, 999'999).has_value());
}

TEST_F(MutateTest, MutationsOutsideARepositoryInteriorAreRefused) {
  KivoLL ll = make_ll();
  InodeHandle root = ll.root();
  InodeHandle org = walk(ll, "acme");
  for (const InodeHandle* parent : {&root, &org}) {
    auto made = ll.mkdir(*parent, "x", 0755);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(fmt::format("{}", made.error()),
              fmt::format("inode {} is outside any repo interior", parent->ino()));
  }
  EXPECT_EQ(total_calls(), 0u);
}

TEST_F(MutateTest, EnsureEphemeralDirsFollowsWhatExistsAndMakesTheRest) {
  KivoLL ll = make_ll();
  EphemeralHeap& heap = ll->ephemeral_heap;
  NodeRef made = ll.ensure_ephemeral_dirs("acme", "demo", "a//b/");
  EXPECT_EQ(heap.resolve("acme", "demo", "a/b"), made);
  EXPECT_EQ(EphemeralHeap::attr(*made).perm, 0755);
  EXPECT_EQ(ll.ensure_ephemeral_dirs("acme", "demo", "a/b"), made);
  EXPECT_EQ(ll.ensure_ephemeral_dirs("acme", "demo", ""), heap.repo_root("acme", "demo"));

  auto file = heap.new_file({}, 0644);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*made, "f", file.value()).ok());
  // A last component that exists is returned whatever its kind.
  EXPECT_EQ(ll.ensure_ephemeral_dirs("acme", "demo", "a/b/f"), file.value());
  // Below a file the walk goes on in a directory attached nowhere.
  NodeRef detached = ll.ensure_ephemeral_dirs("acme", "demo", "a/b/f/g");
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(EphemeralHeap::attr(*detached).kind, data::EntryKind::Dir);
  EXPECT_EQ(heap.resolve("acme", "demo", "a/b/f/g"), nullptr);
}

}  // namespace
}  // namespace kivo::core
