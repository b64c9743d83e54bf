#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_for_test.h"
#include "object_id.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

namespace trace = support::trace;
using testing::CoreTest;

std::map<std::string, InodeAttr> by_name(const std::vector<DirEntry>& entries) {
  std::map<std::string, InodeAttr> m;
  for (const DirEntry& e : entries) EXPECT_TRUE(m.emplace(e.name, e.attr).second) << e.name;
  return m;
}

TEST_F(CoreTest, RootListsTheRegisteredOrganisations) {
  data::FsConfig c = config();
  data::OrgConfig broken = c.orgs.front();
  broken.name = "broken-org";
  c.orgs.push_back(broken);
  KivoLL ll = make_ll(std::move(c));
  InodeHandle root = ll.root();
  auto dir = ll.opendir(root);
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(dir->entries.size(), 1u);
  EXPECT_EQ(dir->entries[0].name, "acme");
  EXPECT_EQ(dir->entries[0].attr, record(ll, *ll.org_inodes().ino_of("acme"))->attr);
  EXPECT_EQ(dir->entries[0].attr.kind, data::EntryKind::Dir);
  EXPECT_EQ(dir->entries[0].attr.perm, 0755);
  EXPECT_EQ(dir->dir, &root);
}

TEST_F(CoreTest, OrganisationWithAMountedListAnswersItWithoutTheService) {
  KivoLL ll = make_ll(config(data::MountedRepos{{"demo", "never-opened"}}));
  InodeHandle acme = walk(ll, "acme");
  fake_->control().reset_counts();
  const WallTime before = std::chrono::system_clock::now();
  auto dir = ll.opendir(acme);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(total_calls(), 0u);
  auto m = by_name(dir->entries);
  ASSERT_EQ(m.size(), 2u);
  for (const auto& [name, attr] : m) {
    SCOPED_TRACE(name);
    EXPECT_EQ(attr.parent, acme.ino());
    EXPECT_EQ(attr.size, 0u);
    EXPECT_EQ(attr.perm, 0755);
    EXPECT_EQ(attr.kind, data::EntryKind::Dir);
    EXPECT_EQ(attr.crtime, attr.mtime);
    EXPECT_GE(attr.crtime, before);
    EXPECT_EQ(attr.ino, for_test(ll).child_ino(acme.ino(), name));
    // Listing makes no record.
    EXPECT_FALSE(ll_state(ll).inodes.contains(attr.ino));
  }
  EXPECT_TRUE(m.contains("never-opened"));
}

TEST_F(CoreTest, OrganisationMountingAllListsEveryRepositoryWithStableNumbers) {
  KivoLL ll = make_ll();
  InodeHandle acme = walk(ll, "acme");
  trace::ScopedCapture capture;
  auto first = ll.opendir(acme);
  ASSERT_TRUE(first.ok());
  auto m = by_name(first->entries);
  ASSERT_EQ(m.size(), 2u);
  ASSERT_TRUE(m.contains("demo") && m.contains("other"));
  auto ls = capture->find_span("KivoData::ls_repos");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->target, "kivo_core::kivo_data");
  EXPECT_EQ(ls->field_text("org"), "acme");

  auto second = ll.opendir(acme);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->fh, second->fh);
  EXPECT_EQ(by_name(second->entries)["demo"].ino, m["demo"].ino);
  auto [demo, attr] = must_lookup(ll, acme, "demo");
  EXPECT_EQ(attr.ino, m["demo"].ino);
}

TEST_F(CoreTest, RepositoryListingMergesStoredEntriesAndLocalNodes) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  EphemeralHeap& heap = ll_state(ll).heap_tree.heap();
  NodeRef root = heap.repo_root("acme", "demo");
  const std::vector<std::uint8_t> bytes = {'x', 'y'};
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "a.txt", heap.new_file(bytes, 0600).value()).ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "build", EphemeralHeap::new_dir(0700)).ok());

  fake_->control().reset_counts();
  auto dir = ll.opendir(demo);
  ASSERT_TRUE(dir.ok());
  // One tree listing for the whole directory, none per entry; a second listing is a cache hit.
  EXPECT_EQ(fake_->control().call_count("ListTree"), 1u);
  ASSERT_TRUE(ll.opendir(demo).ok());
  EXPECT_EQ(fake_->control().call_count("ListTree"), 1u);
  auto m = by_name(dir->entries);
  EXPECT_EQ(m.size(), 7u);  // 6 stored, "build", and "a.txt" once
  // The stored entry wins, with its own attributes.
  EXPECT_EQ(m["a.txt"].size, 12u);
  EXPECT_EQ(m["a.txt"].perm, 0644);
  EXPECT_EQ(m["run.sh"].perm, 0755);
  EXPECT_EQ(m["link"].perm, 0777);
  EXPECT_EQ(m["link"].kind, data::EntryKind::Symlink);
  EXPECT_EQ(m["sub"].kind, data::EntryKind::Dir);
  // Ignored paths are listed like any other.
  EXPECT_TRUE(m.contains("debug.log"));
  EXPECT_TRUE(m.contains(".gitignore"));
  EXPECT_EQ(m["build"].perm, 0700);
  EXPECT_EQ(m["build"].kind, data::EntryKind::Dir);
  for (const auto& [name, attr] : m) {
    SCOPED_TRACE(name);
    EXPECT_EQ(attr.parent, demo.ino());
    EXPECT_EQ(attr.crtime, for_test(ll).repo_time("acme", "demo")) << name;
    EXPECT_EQ(attr.uid, 1234u);
  }

  // A lookup after the listing yields the listed number and attributes.
  auto [run, run_attr] = must_lookup(ll, demo, "run.sh");
  EXPECT_EQ(run_attr, m["run.sh"]);
  auto [b, b_attr] = must_lookup(ll, demo, "build");
  EXPECT_EQ(b_attr, m["build"]);

  // readdir answers the same snapshot every time, also after the directory changes.
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "later", EphemeralHeap::new_dir(0700)).ok());
  const auto once = ll.readdir(*dir);
  const auto twice = ll.readdir(*dir);
  ASSERT_EQ(once.size(), dir->entries.size());
  ASSERT_EQ(twice.size(), once.size());
  for (std::size_t i = 0; i < once.size(); ++i) {
    EXPECT_EQ(once[i].name, twice[i].name);
    EXPECT_EQ(once[i].attr, twice[i].attr);
  }
}

TEST_F(CoreTest, LocalDirectoriesListTheirChildren) {
  KivoLL ll = make_ll();
  InodeHandle sub = walk(ll, "acme/demo/sub");
  EphemeralHeap& heap = ll_state(ll).heap_tree.heap();
  NodeRef made = EphemeralHeap::new_dir(0755);
  const std::vector<std::uint8_t> bytes = {'1'};
  ASSERT_TRUE(EphemeralHeap::add_child(*made, "f", heap.new_file(bytes, 0644).value()).ok());
  // mkdir of sub/made: the heap mirrors the stored directory "sub" with a node of its own.
  NodeRef local_sub = EphemeralHeap::new_dir(0755);
  ASSERT_TRUE(EphemeralHeap::add_child(*heap.repo_root("acme", "demo"), "sub", local_sub).ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*local_sub, "made", made).ok());

  auto [m, m_attr] = must_lookup(ll, sub, "made");
  auto dir = ll.opendir(m);
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(dir->entries.size(), 1u);
  EXPECT_EQ(dir->entries[0].name, "f");
  EXPECT_EQ(dir->entries[0].attr.size, 1u);
  EXPECT_EQ(dir->entries[0].attr.parent, m.ino());

  // A file lists nothing and is no error.
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  auto file = ll.opendir(b);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->entries.empty());
}

TEST_F(CoreTest, ListingFailuresPassThrough) {
  KivoLL ll = make_ll();
  InodeHandle sub = walk(ll, "acme/demo/sub");
  fake_->control().script("ListTree", fake::FaultAction::fail(fake::Code::kNotFound, "gone"), 5);
  trace::ScopedCapture capture;
  auto dir = ll.opendir(sub);
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(fmt::format("{}", dir.error()).starts_with("list_tree on "))
      << fmt::format("{}", dir.error());
  auto span = capture->find_span("opendir");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->field_text("ino"), std::to_string(sub.ino()));
  bool error_event = false;
  for (const auto& ev : capture->events()) {
    if (ev.parent_name == "opendir" && ev.field("error") != nullptr) error_event = true;
  }
  EXPECT_TRUE(error_event);

  // Outside any repository (a record without a repository above it).
  InodeHandle missing = InodeHandle::from_weak(4444, weak_state(ll));
  auto outside = ll.opendir(missing);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(fmt::format("{}", outside.error())
                  .starts_with("internal kivo bug: itable lookup failed on active inode"));
}

// Repository names come from the service. One that is not a single path component ("", ".",
// "..", or one holding "/" or NUL) is neither listed below its organisation nor found by lookup,
// and no service call is made for it; the ordinary repositories beside it are unaffected.
TEST_F(CoreTest, RepositoryNamesThatAreNotOneComponentAreNeitherListedNorFound) {
  // Each name as it stands in the fixture's JSON, and as text.
  const std::pair<const char*, std::string> odd[] = {
      {".", "."}, {"..", ".."}, {"a/b", "a/b"}, {"n\\u0000ul", std::string("n\0ul", 4)}};
  for (const auto& [json_name, name] : odd) {
    const std::string fixture = fmt::format(
        R"({{"repos": [{{"org": "acme", "name": "{}", "default_bookmark": "main",
                        "changes": [{{"label": "c", "files": {{"f.txt": "f"}}}}],
                        "bookmarks": {{"main": "c"}}}}]}})",
        json_name);
    auto seeded = fake_->seed_fixture(fixture, testing::kApiKey);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  }
  KivoLL ll = make_ll();
  InodeHandle acme = walk(ll, "acme");
  auto dir = ll.opendir(acme);
  ASSERT_TRUE(dir.ok()) << fmt::format("{}", dir.error());
  std::vector<std::string> names;
  for (const DirEntry& e : dir->entries) names.push_back(e.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("demo", "other"));
  for (const auto& [json_name, name] : odd) {
    SCOPED_TRACE(fmt::format("{:?}", name));
    fake_->control().reset_counts();
    auto found = ll.lookup(acme, name);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(fmt::format("{}", found.error()), fmt::format("repo 'acme/{}' not found", name));
    EXPECT_EQ(total_calls(), 0u);
  }
}

// With prefetching on, opening a directory schedules the walk of its tree and lists it itself:
// the two join one listing, and the walk lists every other tree once. The service answers slowly
// enough that both are in flight at once.
TEST_F(CoreTest, AColdListingWithPrefetchingListsEachTreeOnce) {
  data::FsConfig c = config();
  c.prefetch.enabled = true;
  KivoLL ll = make_ll(std::move(c));
  InodeHandle demo = walk(ll, "acme/demo");
  fake_->control().reset_counts();
  fake_->control().set_latency(std::chrono::milliseconds(20));
  auto dir = ll.opendir(demo);
  ASSERT_TRUE(dir.ok());
  wait_prefetch_idle(ll);
  fake_->control().set_latency(std::chrono::milliseconds(0));
  const auto listed = fake_->control().object_counts("ListTree");
  // The root, sub and sub/deep.
  EXPECT_EQ(listed.size(), 3u);
  for (const auto& [tree, count] : listed) EXPECT_EQ(count, 1u) << tree;
  EXPECT_EQ(listed.at(fake::to_hex(ll_data(ll).resolve_root_tree("acme", "demo")->bytes())), 1u);
}

// Many first lookups in one directory at once list it once between them.
TEST_F(CoreTest, ConcurrentFirstLookupsInADirectoryListItOnce) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  fake_->control().reset_counts();
  fake_->control().set_latency(std::chrono::milliseconds(20));
  const std::vector<std::string> names = {"a.txt", "run.sh",     "link",  "debug.log",
                                          "sub",   ".gitignore", "a.txt", "sub"};
  std::vector<std::thread> threads;
  std::vector<int> found(names.size(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] { found[i] = ll.lookup(demo, names[i]).ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  fake_->control().set_latency(std::chrono::milliseconds(0));
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(found[i], 1) << names[i];
  EXPECT_EQ(fake_->control().call_count("ListTree"), 1u);
}

}  // namespace
}  // namespace kivo::core
