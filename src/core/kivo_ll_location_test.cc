/*
 * Tests how the inode layer maps an inode number to its organisation, repository and
 * repository-relative path. Each test builds a KivoLL from the CoreTest fixture and reaches inodes
 * by walking names, by mkdir, or by inserting Dir records directly into the table. It checks
 * resolve_repo_location, resolve_org_repo and repo_relative_path, including their internal-fault
 * texts and trace events. Later tests cover the repository time fixed by the first lookup of a
 * repository root, and ensure_parent_ignores loading a directory's ignore rules.
 */
#include <gtest/gtest.h>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_for_test.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

namespace trace = support::trace;
using testing::CoreTest;

using testing::text;

TEST_F(CoreTest, LocationOfRepositoryRootsAndDeepEntries) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  InodeHandle c = walk(ll, "acme/demo/sub/deep/c.txt");

  // The repository root resolves to its org and repo with an empty path, so repo_relative_path
  // gives "" for it as well.
  auto root_loc = for_test(ll).resolve_repo_location(demo.ino());
  ASSERT_TRUE(root_loc.ok());
  EXPECT_EQ(root_loc->org, "acme");
  EXPECT_EQ(root_loc->repo, "demo");
  EXPECT_EQ(root_loc->path, "");
  EXPECT_EQ(for_test(ll).repo_relative_path(demo.ino()).value(), "");

  auto loc = for_test(ll).resolve_repo_location(c.ino());
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->org, "acme");
  EXPECT_EQ(loc->repo, "demo");
  EXPECT_EQ(loc->path, "sub/deep/c.txt");
  const std::pair<std::string, std::string> org_repo("acme", "demo");
  EXPECT_EQ(for_test(ll).resolve_org_repo(c.ino()).value(), org_repo);
  EXPECT_EQ(for_test(ll).repo_relative_path(c.ino()).value(), "sub/deep/c.txt");
}

TEST_F(CoreTest, LocationOutsideRepositoriesIsAnInternalFault) {
  KivoLL ll = make_ll();
  // Neither the root nor an organisation lies inside a repository, so the walk up from them
  // reaches a record without a parent; that is reported as an internal fault, not as a not-found
  // error.
  for (std::uint64_t n : {kRootIno, *ll.org_inodes().ino_of("acme")}) {
    auto loc = for_test(ll).resolve_repo_location(n);
    ASSERT_FALSE(loc.ok());
    EXPECT_TRUE(
        text(loc.error())
            .starts_with(
                "internal kivo bug: walk-up reached None parent on repo-interior inode (at "))
        << text(loc.error());
  }
  // No record exists for 777, so the failure comes from the table lookup and carries a different
  // fault text.
  auto missing = for_test(ll).resolve_org_repo(777);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(text(missing.error())
                  .starts_with("internal kivo bug: itable lookup failed on active inode (at "));
}

// A chain of `depth` directories below the repository root `top`; returns the deepest number.
std::uint64_t chain_below(const KivoLL& ll, std::uint64_t top, int depth) {
  // Records are inserted straight into the table, bypassing lookup and mkdir, so a chain thousands
  // deep needs no service calls. Every level is named "d", and its number comes from child_ino of
  // its parent.
  std::uint64_t parent = top;
  for (int i = 0; i < depth; ++i) {
    const std::uint64_t n = for_test(ll).child_ino(parent, "d");
    InodeRecord r;
    r.attr.parent = parent;
    r.attr.ino = n;
    r.attr.kind = data::EntryKind::Dir;
    r.name = "d";
    r.backing.v = InodeBacking::Local{};
    ll_state(ll).inodes.insert_for_test(n, r);
    parent = n;
  }
  return parent;
}

TEST_F(CoreTest, ParentWalkStopsAfter4096Records) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  // Counting the repository root, the walk from the deepest of 4095 levels reads 4096 records and
  // still succeeds. The path is 4095 "d"s joined by 4094 slashes, which is 8189 characters, or
  // 4095*2-1.
  const std::uint64_t deepest_ok = chain_below(ll, demo.ino(), 4095);
  auto ok = for_test(ll).repo_relative_path(deepest_ok);
  ASSERT_TRUE(ok.ok()) << text(ok.error());
  EXPECT_EQ(ok->size(), 4095u * 2 - 1);

  // One level more takes the walk past the limit, so it fails with a fault that names that inode.
  const std::uint64_t too_deep = chain_below(ll, deepest_ok, 1);
  // The capture starts before the call so that the error event it logs, whose addr field is the
  // inode number, is recorded.
  trace::ScopedCapture capture;
  auto failed = for_test(ll).resolve_repo_location(too_deep);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(
      text(failed.error())
          .starts_with(fmt::format(
              "internal kivo bug: parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {} (at ",
              too_deep)))
      << text(failed.error());
  auto ev = capture->find_event("parent chain exceeded MAX_PARENT_WALK_DEPTH");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, trace::Level::Error);
  EXPECT_EQ(ev->field_text("addr"), std::to_string(too_deep));
}

// A walk stops at a record that knows its place; a move of any record makes every known place
// out of date, so what lies below the moved directory resolves to its new path.
TEST_F(CoreTest, KnownLocationsFollowAMoveAbove) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  auto a = ll.mkdir(demo, "a", 0755);
  ASSERT_TRUE(a.ok()) << text(a.error());
  auto b = ll.mkdir(a->first, "b", 0755);
  ASSERT_TRUE(b.ok()) << text(b.error());
  auto c = ll.mkdir(b->first, "c", 0755);
  ASSERT_TRUE(c.ok()) << text(c.error());
  // The numbers are kept so the later checks follow the same records after both renames.
  const std::uint64_t bn = b->first.ino(), cn = c->first.ino();
  EXPECT_EQ(for_test(ll).repo_relative_path(bn).value(), "a/b");
  EXPECT_EQ(for_test(ll).repo_relative_path(cn).value(), "a/b/c");

  // Only a's name changes, yet b and c now resolve below z: the rename raised the move count, so
  // their remembered places no longer match it.
  ASSERT_TRUE(ll.rename(demo, "a", demo, "z").ok());
  EXPECT_EQ(for_test(ll).repo_relative_path(cn).value(), "z/b/c");
  EXPECT_EQ(for_test(ll).repo_relative_path(bn).value(), "z/b");
  // Moving b up to the repository root as y drops a level from c's path.
  ASSERT_TRUE(ll.rename(a->first, "b", demo, "y").ok());
  EXPECT_EQ(for_test(ll).repo_relative_path(cn).value(), "y/c");
  EXPECT_EQ(for_test(ll).repo_relative_path(bn).value(), "y");
}

TEST_F(CoreTest, RepoTimeIsTheFirstLookupOfTheRepositoryRoot) {
  KivoLL ll = make_ll();
  // Asking for the time before the root is looked up returns a time but stores nothing. A later
  // ask therefore returns a fresh time that is no earlier than the first.
  const WallTime before = for_test(ll).repo_time("acme", "demo");
  EXPECT_FALSE(ll_state(ll).repo_times.get("acme", "demo").has_value());
  EXPECT_GE(for_test(ll).repo_time("acme", "demo"), before);

  InodeHandle acme = walk(ll, "acme");
  auto [demo, root_attr] = must_lookup(ll, acme, "demo");
  // The root's lookup stores the time, and it equals the root's crtime. Later asks return that
  // same stored value.
  const WallTime t = for_test(ll).repo_time("acme", "demo");
  EXPECT_EQ(t, root_attr.crtime);
  EXPECT_EQ(for_test(ll).repo_time("acme", "demo"), t);

  // Entries carry that time; a second lookup of the root does not move it.
  auto [file, attr] = must_lookup(ll, demo, "a.txt");
  EXPECT_EQ(attr.crtime, t);
  EXPECT_EQ(attr.mtime, t);
  demo.release();
  auto [again, again_attr] = must_lookup(ll, acme, "demo");
  EXPECT_EQ(for_test(ll).repo_time("acme", "demo"), t);
}

TEST_F(CoreTest, EnsureParentIgnoresLoadsTheRulesOfADirectoryReachedWithoutListing) {
  KivoLL ll = make_ll();
  InodeHandle sub = walk(ll, "acme/demo/sub");
  // Lookup of "sub" probed the repository root only.
  EXPECT_FALSE(ll_data(ll).is_ignored("acme", "demo", "sub/x.tmp", false));
  // x.log matches the repository root's rules, which were already probed, while sub/x.tmp is only
  // matched once sub's own rules are loaded.
  EXPECT_TRUE(ll_data(ll).is_ignored("acme", "demo", "x.log", false));

  for_test(ll).ensure_parent_ignores(sub, "acme", "demo", "sub");
  EXPECT_TRUE(ll_data(ll).is_ignored("acme", "demo", "sub/x.tmp", false));

  // A parent without a tree, or without a record, lists nothing.
  fake_->control().reset_counts();
  InodeHandle none = InodeHandle::from_weak(31337, weak_state(ll));
  for_test(ll).ensure_parent_ignores(none, "acme", "demo", "nowhere");
  for_test(ll).ensure_parent_ignores(ll.root(), "acme", "demo", "");
  EXPECT_EQ(fake_->control().call_count("ListTree"), 0u);
}

TEST_F(CoreTest, EnsureParentIgnoresDropsAFailedListing) {
  KivoLL ll = make_ll();
  InodeHandle acme = walk(ll, "acme");
  auto [other, attr] = must_lookup(ll, acme, "other");
  // ListTree is scripted to fail for its next 10 calls, more than the listing will attempt. The
  // test then checks that the dropped failure logs no event under the kivo_ll target.
  fake_->control().script("ListTree", fake::FaultAction::fail(fake::Code::kNotFound, "gone"), 10);
  trace::ScopedCapture capture;
  for_test(ll).ensure_parent_ignores(other, "acme", "other", "");
  EXPECT_GE(fake_->control().call_count("ListTree"), 1u);
  for (const auto& ev : capture->events()) EXPECT_NE(ev.target, "kivo_core::kivo_ll") << ev.message;
}

}  // namespace
}  // namespace kivo::core
