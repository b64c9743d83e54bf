#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_for_test.h"
#include "core/write_wal.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

namespace trace = support::trace;
using testing::CoreTest;

using testing::text;

// Looks `name` up in `parent` from `n` threads at once; a failed lookup leaves its slot empty.
std::vector<std::optional<std::pair<InodeHandle, InodeAttr>>> race_lookups(
    KivoLL& ll, const InodeHandle& parent, std::string_view name, std::size_t n) {
  std::vector<std::optional<std::pair<InodeHandle, InodeAttr>>> got(n);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto found = ll.lookup(parent, name);
      if (found.ok()) got[i].emplace(std::move(found).value());
    });
  }
  for (auto& t : threads) t.join();
  return got;
}

TEST_F(CoreTest, LookUpDownASeededRepository) {
  KivoLL ll = make_ll();
  InodeHandle root = ll.root();
  auto [acme, acme_attr] = must_lookup(ll, root, "acme");
  EXPECT_EQ(acme_attr.ino, *ll.org_inodes().ino_of("acme"));
  EXPECT_EQ(acme_attr.parent, kRootIno);

  auto [demo, demo_attr] = must_lookup(ll, acme, "demo");
  EXPECT_EQ(demo_attr.parent, acme_attr.ino);
  EXPECT_EQ(demo_attr.kind, data::EntryKind::Dir);
  EXPECT_EQ(demo_attr.perm, 0755);
  EXPECT_EQ(demo_attr.size, 0u);
  const auto demo_rec = record(ll, demo.ino());
  ASSERT_TRUE(demo_rec);
  EXPECT_EQ(demo_rec->name, "demo");
  EXPECT_EQ(demo_rec->backing.tree(), ll_data(ll).resolve_root_tree("acme", "demo").value());

  auto [sub, sub_attr] = must_lookup(ll, demo, "sub");
  auto [deep, deep_attr] = must_lookup(ll, sub, "deep");
  auto [c, c_attr] = must_lookup(ll, deep, "c.txt");
  EXPECT_EQ(c_attr.parent, deep_attr.ino);
  EXPECT_EQ(c_attr.size, 3u);
  EXPECT_EQ(c_attr.kind, data::EntryKind::File);
  EXPECT_EQ(c_attr.uid, 1234u);
  EXPECT_EQ(c_attr.gid, 5678u);
  EXPECT_EQ(c_attr.crtime, for_test(ll).repo_time("acme", "demo"));
  const auto c_rec = record(ll, c_attr.ino);
  ASSERT_TRUE(c_rec);
  EXPECT_EQ(c_rec->name, "c.txt");
  EXPECT_EQ(c_rec->ref_count, 1u);
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Stored>(c_rec->backing.v));
  // The answered attributes are the table's.
  EXPECT_EQ(c_rec->attr, c_attr);
}

TEST_F(CoreTest, PermissionsComeFromTheServiceModes) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  struct Case {
    const char* name;
    std::uint16_t perm;
    data::EntryKind kind;
  };
  for (const Case& c :
       {Case{"a.txt", 0644, data::EntryKind::File}, Case{"run.sh", 0755, data::EntryKind::File},
        Case{"link", 0777, data::EntryKind::Symlink}, Case{"sub", 0755, data::EntryKind::Dir}}) {
    auto [h, attr] = must_lookup(ll, demo, c.name);
    EXPECT_EQ(attr.perm, c.perm) << c.name;
    EXPECT_EQ(attr.kind, c.kind) << c.name;
  }
  // Compared as decimal numbers; 160000 (a submodule) is 0o755.
  EXPECT_EQ(perm_from_mode(100644), 0644);
  EXPECT_EQ(perm_from_mode(160000), 0755);
  EXPECT_EQ(perm_from_mode(0100755), 0644);
  EXPECT_EQ(perm_from_mode(0), 0644);
}

TEST_F(CoreTest, UnknownNamesAtEachLevel) {
  KivoLL ll = make_ll();
  trace::ScopedCapture capture;
  auto no_org = ll.lookup(ll.root(), "nope");
  ASSERT_FALSE(no_org.ok());
  EXPECT_EQ(text(no_org.error()), "'nope' not found in inode 1");
  EXPECT_TRUE(capture->find_event("failed to find org ino addr"));
  bool error_event = false;
  for (const auto& ev : capture->events()) {
    if (ev.target == "kivo_core::kivo_ll" && ev.field("error") != nullptr) error_event = true;
  }
  EXPECT_TRUE(error_event);

  InodeHandle acme = walk(ll, "acme");
  auto no_repo = ll.lookup(acme, "nope");
  ASSERT_FALSE(no_repo.ok());
  EXPECT_EQ(text(no_repo.error()), "repo 'acme/nope' not found");

  InodeHandle demo = walk(ll, "acme/demo");
  for (const char* name : {"missing.txt", ".", "..", "A.TXT"}) {
    auto missing = ll.lookup(demo, name);
    ASSERT_FALSE(missing.ok()) << name;
    EXPECT_EQ(text(missing.error()), fmt::format("'{}' not found in inode {}", name, demo.ino()));
  }
  // No record is left behind by a failed lookup.
  EXPECT_FALSE(ll_state(ll).inodes.contains(for_test(ll).child_ino(acme.ino(), "nope")));
}

TEST_F(CoreTest, RepositoriesOutsideTheMountedListAreRefusedBeforeAnyServiceCall) {
  KivoLL ll = make_ll(config(data::MountedRepos{{"demo"}}));
  InodeHandle acme = walk(ll, "acme");
  fake_->control().reset_counts();
  auto other = ll.lookup(acme, "other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(text(other.error()),
            "repo 'acme/other' is not mounted; run `kivo repo open other --org acme` to mount");
  EXPECT_EQ(total_calls(), 0u);
  auto [demo, attr] = must_lookup(ll, acme, "demo");
  EXPECT_EQ(attr.kind, data::EntryKind::Dir);
}

TEST_F(CoreTest, TheSameRepositoryTwiceIsOneInodeAlsoWhenRacing) {
  KivoLL ll = make_ll();
  InodeHandle acme = walk(ll, "acme");
  auto got = race_lookups(ll, acme, "demo", 6);
  ASSERT_TRUE(got[0]);
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->second, got[0]->second);
  }
  EXPECT_EQ(record(ll, got[0]->second.ino)->ref_count, got.size());
}

TEST_F(CoreTest, ConfiguredTargetsAndDefaultBookmarks) {
  data::FsConfig c = config();
  c.orgs[0].repos.push_back(data::RepoConfig{"demo", protocol::RepoTarget::bookmark("topic")});
  KivoLL at_topic = make_ll(std::move(c));
  auto [h1, topic_attr] = must_lookup(at_topic, walk(at_topic, "acme/demo"), "a.txt");
  EXPECT_EQ(topic_attr.size, 7u);  // "changed"

  KivoLL at_main = make_ll();
  auto [h2, main_attr] = must_lookup(at_main, walk(at_main, "acme/demo"), "a.txt");
  EXPECT_EQ(main_attr.size, 12u);  // "hello world!"
}

TEST_F(CoreTest, ConflictedBlobsCarryTheirTerms) {
  data::FsConfig c = config();
  c.orgs[0].repos.push_back(data::RepoConfig{"demo", protocol::RepoTarget::bookmark("topic")});
  KivoLL ll = make_ll(std::move(c));
  InodeHandle sub = walk(ll, "acme/demo/sub");
  ASSERT_TRUE(
      ll_data(ll).edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
  auto table = ll_data(ll).conflict_table("acme", "demo");
  ASSERT_TRUE(table && table->contains("sub/b.txt"));

  auto [b, attr] = must_lookup(ll, sub, "b.txt");
  const auto rec = record(ll, attr.ino);
  ASSERT_TRUE(rec);
  const auto* stored = std::get_if<InodeBacking::Stored>(&rec->backing.v);
  ASSERT_NE(stored, nullptr);
  const auto* conflicted = std::get_if<StoredObject::Conflicted>(&stored->object.v);
  ASSERT_NE(conflicted, nullptr);
  EXPECT_EQ(conflicted->adds, table->at("sub/b.txt").adds);
  EXPECT_EQ(conflicted->removes, table->at("sub/b.txt").removes);
  EXPECT_EQ(conflicted->adds.size(), 2u);
  EXPECT_EQ(conflicted->removes.size(), 1u);

  // Files without an entry in the table stay plain blobs.
  auto [a, a_attr] = must_lookup(ll, walk(ll, "acme/demo"), "a.txt");
  const auto a_rec = record(ll, a_attr.ino);
  EXPECT_TRUE(std::holds_alternative<StoredObject::Blob>(
      std::get<InodeBacking::Stored>(a_rec->backing.v).object.v));
}

TEST_F(CoreTest, IgnoredAndLocalNodes) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  EphemeralHeap& heap = ll_state(ll).heap_tree.heap();
  NodeRef root = heap.repo_root("acme", "demo");
  NodeRef build = EphemeralHeap::new_dir(0755);
  NodeRef notes = EphemeralHeap::new_dir(0700);
  const std::vector<std::uint8_t> bytes = {'o', 'b', 'j'};
  NodeRef out = heap.new_file(bytes, 0600).value();
  NodeRef shadow = heap.new_file(bytes, 0600).value();
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "build", build).ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "notes", notes).ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*build, "out.o", out).ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*notes, "todo", heap.new_file(bytes, 0640).value()).ok());
  ASSERT_TRUE(EphemeralHeap::add_child(*root, "a.txt", shadow).ok());

  // A stored file whose path is ignored.
  auto [log, log_attr] = must_lookup(ll, demo, "debug.log");
  const InodeBacking log_backing = record(ll, log_attr.ino)->backing;
  const auto* ignored = std::get_if<InodeBacking::Ignored>(&log_backing.v);
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->overlay, nullptr);

  // The stored entry wins over a local node of the same name.
  auto [a, a_attr] = must_lookup(ll, demo, "a.txt");
  EXPECT_EQ(a_attr.size, 12u);
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Stored>(record(ll, a_attr.ino)->backing.v));

  // An ignored local directory is backed by its node, one that is not ignored is Local.
  auto [b, b_attr] = must_lookup(ll, demo, "build");
  EXPECT_EQ(b_attr.kind, data::EntryKind::Dir);
  EXPECT_EQ(b_attr.perm, 0755);
  const InodeBacking b_backing = record(ll, b_attr.ino)->backing;
  const auto* b_node = std::get_if<InodeBacking::Ephemeral>(&b_backing.v);
  ASSERT_NE(b_node, nullptr);
  EXPECT_EQ(b_node->node, build);
  EXPECT_EQ(for_test(ll).ephemeral_dir_node(b_attr.ino), build);

  auto [n, n_attr] = must_lookup(ll, demo, "notes");
  EXPECT_EQ(n_attr.perm, 0700);
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Local>(record(ll, n_attr.ino)->backing.v));

  // Files below both are their nodes, found through the parent's node or the heap's path.
  auto [o, o_attr] = must_lookup(ll, b, "out.o");
  EXPECT_EQ(o_attr.size, 3u);
  EXPECT_EQ(o_attr.perm, 0600);
  EXPECT_EQ(std::get<InodeBacking::Ephemeral>(record(ll, o_attr.ino)->backing.v).node, out);
  auto [t, t_attr] = must_lookup(ll, n, "todo");
  EXPECT_EQ(t_attr.perm, 0640);
  EXPECT_EQ(t_attr.crtime, for_test(ll).repo_time("acme", "demo"));
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Ephemeral>(record(ll, t_attr.ino)->backing.v));

  auto none = ll.lookup(b, "missing");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(text(none.error()), fmt::format("'missing' not found in inode {}", b_attr.ino));
}

TEST_F(CoreTest, LookupBelowAFileIsAnInternalFault) {
  KivoLL ll = make_ll();
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  auto below = ll.lookup(a, "x");
  ASSERT_FALSE(below.ok());
  EXPECT_TRUE(
      text(below.error())
          .starts_with("internal kivo bug: resolving a child against a non-directory inode (at "));
}

TEST_F(CoreTest, LookupSchedulesAPrefetchOfStoredDirectories) {
  data::FsConfig c = config();
  c.prefetch.enabled = true;
  KivoLL ll = make_ll(std::move(c));
  InodeHandle demo = walk(ll, "acme/demo");
  auto [sub, attr] = must_lookup(ll, demo, "sub");
  wait_prefetch_idle(ll);
  // The walk listed "sub" and loaded its blobs; a second schedule of the same tree is skipped.
  trace::ScopedCapture capture;
  auto again = must_lookup(ll, demo, "sub");
  wait_prefetch_idle(ll);
  EXPECT_TRUE(capture->find_event("tree OID already seen, skipping prefetch"));
}

// A bound directory is answered from its record with prefetching on as with it off: its parent's
// listing is not read again, and its tree, walked before, is not scheduled again.
TEST_F(CoreTest, ABoundDirectoryNeedsNoListingWithPrefetching) {
  data::FsConfig c = config();
  c.prefetch.enabled = true;
  KivoLL ll = make_ll(std::move(c));
  InodeHandle demo = walk(ll, "acme/demo");
  auto [sub, attr] = must_lookup(ll, demo, "sub");
  wait_prefetch_idle(ll);
  const std::uint64_t hits = ll_data(ll).counters().tree_cache_hits.load();
  const std::uint64_t misses = ll_data(ll).counters().tree_cache_misses.load();
  trace::ScopedCapture capture;
  auto [again, again_attr] = must_lookup(ll, demo, "sub");
  EXPECT_EQ(again_attr, attr);
  EXPECT_EQ(ll_data(ll).counters().tree_cache_hits.load(), hits);
  EXPECT_EQ(ll_data(ll).counters().tree_cache_misses.load(), misses);
  EXPECT_TRUE(capture->find_event("tree OID already seen, skipping prefetch"));
}

// A directory walked before keeps counting as walked after a mutation gives it a new tree: the
// next lookup through it schedules no walk of the whole directory again, and what the mutation put
// there is loaded all the same.
TEST_F(CoreTest, AMutationInAWalkedDirectoryAdmitsOnlyWhatItPutThere) {
  struct Case {
    std::string what;
    std::function<void(const KivoLL&, const InodeHandle& sub)> mutate;
    std::string path;  // below sub, read afterwards
    std::string content;
  };
  const Case cases[] = {
      {"create",
       [](const KivoLL& ll, const InodeHandle& sub) {
         ASSERT_TRUE(ll.create(sub, "new.txt", 0100644, testing::bytes_of("fresh")).ok());
       },
       "new.txt", "fresh"},
      {"flushed rewrite",
       [](const KivoLL& ll, const InodeHandle& sub) {
         auto [b, attr] = *ll.lookup(sub, "b.txt");
         ASSERT_TRUE(ll.replace_content(b, testing::bytes_of("rewritten")).ok());
         ASSERT_TRUE(ll.write_log()->flush(attr.ino).ok());
       },
       "b.txt", "rewritten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data::FsConfig config = this->config();
    config.prefetch.enabled = true;
    KivoLL ll = make_ll(std::move(config));
    InodeHandle demo = walk(ll, "acme/demo");
    auto [sub, attr] = must_lookup(ll, demo, "sub");
    wait_prefetch_idle(ll);
    c.mutate(ll, sub);
    wait_prefetch_idle(ll);
    const std::uint64_t listed = ll_data(ll).counters().tree_cache_hits.load() +
                                 ll_data(ll).counters().tree_cache_misses.load();
    const std::uint64_t blobs = control().call_count("GetBlob");
    {
      trace::ScopedCapture capture;
      auto again = must_lookup(ll, demo, "sub");
      wait_prefetch_idle(ll);
      EXPECT_TRUE(capture->find_event("tree OID already seen, skipping prefetch"));
    }
    // No listing of the new tree was read for a walk.
    EXPECT_EQ(ll_data(ll).counters().tree_cache_hits.load() +
                  ll_data(ll).counters().tree_cache_misses.load(),
              listed);
    // The new content was loaded when the mutation was adopted: reading it asks nothing more.
    auto [file, file_attr] = must_lookup(ll, sub, c.path);
    auto read = ll.read(file, 0, 0);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::string(read->begin(), read->end()), c.content);
    EXPECT_EQ(control().call_count("GetBlob"), blobs);
  }
}

// Names as a caller may hand them over, also ones no directory entry can have. Each level answers
// "not found" and leaves no record; none may reach another object of the service.
TEST_F(CoreTest, OddNamesAreNotFoundAtEveryLevel) {
  KivoLL ll = make_ll();
  InodeHandle root = ll.root();
  InodeHandle acme = walk(ll, "acme");
  InodeHandle demo = walk(ll, "acme/demo");
  const std::string names[] = {"",       ".",       "..",      "/",
                               "demo/",  "../demo", "./demo",  "sub/deep",
                               "%2e%2e", "%2Fdemo", "demo%00", std::string("de\0mo", 5),
                               "demo ",  "dem?o=1", "demo#x",  std::string(5000, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(fmt::format("name {:?}", name));
    auto at_root = ll.lookup(root, name);
    ASSERT_FALSE(at_root.ok());
    EXPECT_EQ(text(at_root.error()), fmt::format("'{}' not found in inode 1", name));

    auto at_org = ll.lookup(acme, name);
    ASSERT_FALSE(at_org.ok());
    EXPECT_EQ(text(at_org.error()), fmt::format("repo 'acme/{}' not found", name));
    EXPECT_FALSE(ll_state(ll).inodes.contains(for_test(ll).child_ino(acme.ino(), name)));

    auto in_repo = ll.lookup(demo, name);
    ASSERT_FALSE(in_repo.ok());
    EXPECT_EQ(text(in_repo.error()), fmt::format("'{}' not found in inode {}", name, demo.ino()));
    EXPECT_FALSE(ll_state(ll).inodes.contains(for_test(ll).child_ino(demo.ino(), name)));
  }
}

// A failed service call fails that lookup with the data layer's text and is not remembered: the
// next lookup of the same name asks again and succeeds.
TEST_F(CoreTest, ServiceFailuresDuringLookupAreReportedAndNotCached) {
  KivoLL ll = make_ll();
  InodeHandle acme = walk(ll, "acme");
  fake_->control().script("GetRepo", fake::FaultAction::fail(fake::Code::kNotFound, "gone"), 1);
  auto failed_repo = ll.lookup(acme, "demo");
  ASSERT_FALSE(failed_repo.ok());
  EXPECT_EQ(text(failed_repo.error()), "repo 'acme/demo' not found");
  auto [demo, demo_attr] = must_lookup(ll, acme, "demo");

  fake_->control().script("ListTree", fake::FaultAction::fail(fake::Code::kNotFound, "gone"), 1);
  auto failed_child = ll.lookup(demo, "sub");
  ASSERT_FALSE(failed_child.ok());
  EXPECT_TRUE(text(failed_child.error()).starts_with("list_tree on "))
      << text(failed_child.error());
  EXPECT_FALSE(ll_state(ll).inodes.contains(for_test(ll).child_ino(demo.ino(), "sub")));
  auto [sub, sub_attr] = must_lookup(ll, demo, "sub");
  EXPECT_EQ(sub_attr.kind, data::EntryKind::Dir);

  // And a listing of the tree.
  fake_->control().script("ListTree", fake::FaultAction::fail(fake::Code::kNotFound, "gone"), 1);
  ASSERT_FALSE(ll.opendir(sub).ok());
  auto listed_sub = ll.opendir(sub);
  ASSERT_TRUE(listed_sub.ok()) << text(listed_sub.error());
  EXPECT_EQ(listed_sub->entries.size(), 3u);  // b.txt, .gitignore, deep
}

// A lookup waiting for the service holds nothing that another repository's lookup or listing
// needs: with one call hanging, the other repository is opened, looked into and listed.
TEST_F(CoreTest, AHungServiceCallBlocksOnlyItsOwnLookup) {
  KivoLL ll = make_ll();
  InodeHandle acme = walk(ll, "acme");
  InodeHandle other = walk(ll, "acme/other");
  fake::Control& control = fake_->control();
  for (const char* method : {"GetRepo", "ListTree"}) {
    SCOPED_TRACE(method);
    control.script(method, fake::FaultAction::hang(), 1);
    std::optional<bool> hung_ok;
    std::thread hung([&] {
      if (std::string_view(method) == "GetRepo") {
        hung_ok = ll.lookup(acme, "demo").ok();
      } else {
        InodeHandle demo = walk(ll, "acme/demo");
        hung_ok = ll.opendir(demo).ok();
      }
    });
    ASSERT_TRUE(control.wait_for_hanging(method, 1, std::chrono::seconds(30)));
    auto x = ll.lookup(other, "x.txt");
    EXPECT_TRUE(x.ok()) << text(x.error());
    auto listed = ll.opendir(other);
    EXPECT_TRUE(listed.ok());
    auto again = ll.lookup(acme, "other");
    EXPECT_TRUE(again.ok());
    control.release(method);
    hung.join();
    EXPECT_EQ(hung_ok, true);
  }
}

// Many first lookups of one repository at once: each may ask for the repository's record and
// revision while none has finished (the data layer keeps the state inserted first), but all get
// the one record, counted once per caller, and once it is there no lookup resolves the revision
// again.
TEST_F(CoreTest, ConcurrentFirstLookupsOfOneRepositoryShareOneState) {
  KivoLL ll = make_ll();
  InodeHandle acme = walk(ll, "acme");
  fake::Control& control = fake_->control();
  control.script("GetRepo", fake::FaultAction::delay_by(std::chrono::milliseconds(50)), 8);
  auto got = race_lookups(ll, acme, "demo", 8);
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->second, got[0]->second);
  }
  EXPECT_EQ(record(ll, got[0]->second.ino)->ref_count, got.size());
  control.reset_counts();
  auto [again, attr] = must_lookup(ll, acme, "demo");
  EXPECT_EQ(attr, got[0]->second);
  EXPECT_EQ(control.call_count("ResolveRef"), 0u);
}

}  // namespace
}  // namespace kivo::core
