#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_for_test.h"
#include "core/normal_path.h"
#include "core/write_wal.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

namespace trace = support::trace;
using testing::CoreTest;

TEST_F(CoreTest, ReleasingTheLastHandleEvictsTheRecordWithItsContentAndOnlyThen) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  auto [first, attr] = must_lookup(ll, demo, "a.txt");
  auto [second, again] = must_lookup(ll, demo, "a.txt");
  const std::uint64_t n = attr.ino;
  EXPECT_EQ(again.ino, n);
  ll_state(ll).inodes.put_local(n, {1, 2, 3});
  EXPECT_EQ(record(ll, n)->ref_count, 2u);

  trace::ScopedCapture capture;
  first.release();
  EXPECT_EQ(record(ll, n)->ref_count, 1u);
  EXPECT_TRUE(ll_state(ll).inodes.has_local(n));
  EXPECT_FALSE(capture->find_event("evicting inode (refcount → 0)"));

  second.release();
  EXPECT_FALSE(record(ll, n));
  EXPECT_FALSE(ll_state(ll).inodes.has_local(n));
  auto ev = capture->find_event("evicting inode (refcount → 0)");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, trace::Level::Debug);
  EXPECT_EQ(ev->field_text("addr"), std::to_string(n));
  // A released handle is inert; releasing it again changes nothing.
  second.release();
}

TEST_F(CoreTest, PinnedRecordsStayAndAReleaseBelowZeroIsReported) {
  KivoLL ll = make_ll();
  const std::uint64_t acme = *ll.org_inodes().ino_of("acme");
  for (std::uint64_t n : {kRootIno, acme}) {
    InodeHandle h = InodeHandle::acquire(ll, n);
    EXPECT_EQ(record(ll, n)->ref_count, 1u);
    h.release();
    ASSERT_TRUE(record(ll, n)) << n;
    EXPECT_EQ(record(ll, n)->ref_count, 0u);

    // A handle whose unit was never counted.
    InodeHandle extra = InodeHandle::acquire(ll, n);
    ll_state(ll).inodes.with_mut(n, [](InodeRecord& r) { r.ref_count = 0; });
    trace::ScopedCapture capture;
    extra.release();
    auto ev =
        capture->find_event("inode refcount underflow — invariant violated, skipping decrement");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->level, trace::Level::Error);
    EXPECT_EQ(ev->field_text("addr"), std::to_string(n));
    EXPECT_EQ(record(ll, n)->ref_count, 0u);
  }
}

TEST_F(CoreTest, HandlesWithoutStateOrRecordDoNothing) {
  InodeHandle inert;
  inert.release();
  InodeHandle never = InodeHandle::from_weak(7, std::weak_ptr<KivoLLState>());
  EXPECT_EQ(never.ino(), 7u);

  std::optional<InodeHandle> outlives;
  {
    KivoLL ll = make_ll();
    // No record: a handle is made, nothing is counted.
    InodeHandle missing = InodeHandle::acquire(ll, 999);
    EXPECT_FALSE(record(ll, 999));
    outlives.emplace(InodeHandle::from_weak(kRootIno, weak_state(ll)));
    EXPECT_EQ(record(ll, kRootIno)->ref_count, 1u);
  }
  // The state is gone: dropping the handle only drops its weak reference.
  outlives.reset();
}

// A handle made while its number had no record never counted a unit, so it must not give one
// back: a record made for that number meanwhile belongs to its own holders.
TEST_F(CoreTest, AHandleThatCountedNothingReleasesNothing) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  const std::uint64_t n = for_test(ll).child_ino(demo.ino(), "a.txt");
  InodeHandle early = InodeHandle::acquire(ll, n);
  InodeHandle early_weak = InodeHandle::from_weak(n, weak_state(ll));
  EXPECT_FALSE(record(ll, n));
  auto [held, attr] = must_lookup(ll, demo, "a.txt");
  trace::ScopedCapture capture;
  early.release();
  early_weak.release();
  ASSERT_TRUE(record(ll, n));
  EXPECT_EQ(record(ll, n)->ref_count, 1u);
  EXPECT_FALSE(
      capture->find_event("inode refcount underflow — invariant violated, skipping decrement"));
  // Moving keeps what the handle counted.
  InodeHandle moved = std::move(held);
  InodeHandle counted = InodeHandle::acquire(ll, n);
  EXPECT_EQ(record(ll, n)->ref_count, 2u);
  moved.release();
  counted.release();
  EXPECT_FALSE(record(ll, n));
}

TEST_F(CoreTest, NumbersStayBoundToTheirNamesAcrossEviction) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  std::uint64_t n = 0;
  {
    auto [h, attr] = must_lookup(ll, demo, "a.txt");
    n = attr.ino;
  }
  EXPECT_FALSE(record(ll, n));
  auto [h, attr] = must_lookup(ll, demo, "a.txt");
  EXPECT_EQ(attr.ino, n);
  EXPECT_EQ(for_test(ll).child_ino(demo.ino(), "a.txt"), n);
}

TEST_F(CoreTest, ChildIndexForgetAndRebind) {
  KivoLL ll = make_ll();
  const std::uint64_t a = for_test(ll).child_ino(50, "a");
  const std::uint64_t b = for_test(ll).child_ino(50, "b");
  EXPECT_NE(a, b);
  EXPECT_EQ(for_test(ll).child_ino(50, "a"), a);
  EXPECT_NE(for_test(ll).child_ino(51, "a"), a);

  // After unlink the same name gets a fresh number.
  for_test(ll).forget_child(50, "a");
  const std::uint64_t a2 = for_test(ll).child_ino(50, "a");
  EXPECT_GT(a2, b);

  // A rename onto a bound name keeps the target's number and unbinds the source.
  for_test(ll).rebind_child(50, "a", 50, "b");
  EXPECT_EQ(for_test(ll).child_ino(50, "b"), b);
  EXPECT_NE(for_test(ll).child_ino(50, "a"), a2);

  // Onto a free name the number moves.
  const std::uint64_t c = for_test(ll).child_ino(50, "c");
  for_test(ll).rebind_child(50, "c", 60, "moved");
  EXPECT_EQ(for_test(ll).child_ino(60, "moved"), c);
  // Nothing bound: nothing happens.
  for_test(ll).rebind_child(70, "none", 60, "moved");
  EXPECT_EQ(for_test(ll).child_ino(60, "moved"), c);
}

TEST_F(CoreTest, RacingTasksAgreeOnOneNumberPerName) {
  KivoLL ll = make_ll();
  constexpr int kThreads = 8;
  std::vector<std::uint64_t> got(kThreads * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        got[t * 50 + i] = for_test(ll).child_ino(100, fmt::format("n{}", i));
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 1; t < kThreads; ++t) {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[t * 50 + i], got[i]);
  }
}

TEST_F(CoreTest, ConcurrentLookupsAndReleasesKeepCountsExact) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  const std::uint64_t n = for_test(ll).child_ino(demo.ino(), "a.txt");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto found = ll.lookup(demo, "a.txt");
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found->second.ino, n);
        // The record is there while this handle is.
        EXPECT_TRUE(ll_state(ll).inodes.contains(n));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(record(ll, n));
}

TEST_F(CoreTest, RepoInteriorIsStrictlyInsideARepository) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  InodeHandle file = walk(ll, "acme/demo/sub/b.txt");
  trace::ScopedCapture capture;
  EXPECT_FALSE(for_test(ll).is_repo_interior(kRootIno));
  EXPECT_FALSE(for_test(ll).is_repo_interior(*ll.org_inodes().ino_of("acme")));
  EXPECT_FALSE(for_test(ll).is_repo_interior(demo.ino()));
  EXPECT_TRUE(for_test(ll).is_repo_interior(file.ino()));
  EXPECT_TRUE(for_test(ll).is_repo_interior(4242));
  auto ev = capture->find_event("inode not found in itable, assuming repo interior");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->field_text("addr"), "4242");
}

TEST_F(CoreTest, ChildrenByParentAndEphemeralDirNodes) {
  KivoLL ll = make_ll();
  InodeHandle sub = walk(ll, "acme/demo/sub");
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  auto children = for_test(ll).children_by_parent();
  ASSERT_EQ(children[sub.ino()].size(), 1u);
  EXPECT_EQ(children[sub.ino()][0].name, "b.txt");
  EXPECT_EQ(children[sub.ino()][0].ino, b.ino());
  EXPECT_EQ(children[kRootIno].size(), 1u);  // acme
  EXPECT_FALSE(children.contains(0));

  EXPECT_EQ(for_test(ll).ephemeral_dir_node(sub.ino()), nullptr);
  EXPECT_EQ(for_test(ll).ephemeral_dir_node(9999), nullptr);
  NodeRef node = EphemeralHeap::new_dir(0700);
  InodeRecord r;
  r.attr.ino = 9999;
  r.attr.kind = data::EntryKind::Dir;
  r.backing.v = InodeBacking::Ephemeral{node};
  ll_state(ll).inodes.insert_for_test(9999, r);
  EXPECT_EQ(for_test(ll).ephemeral_dir_node(9999), node);
}

// Threads looking up, holding for a while and releasing the same names: each name keeps its
// number, a record is there while anyone holds it and gone once nobody does, and no release ever
// finds a count of zero.
TEST_F(CoreTest, LookupsAndReleasesOfTheSameNamesStayExactUnderStress) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  struct Name {
    const InodeHandle* parent;
    const char* name;
    std::uint64_t ino;
  };
  std::vector<Name> names = {{&demo, "a.txt", 0},
                             {&demo, "sub", 0},
                             {&demo, "run.sh", 0},
                             {&sub, "b.txt", 0},
                             {&sub, "deep", 0}};
  for (Name& n : names) n.ino = for_test(ll).child_ino(n.parent->ino(), n.name);
  trace::ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<InodeHandle> held;
      for (int i = 0; i < 200; ++i) {
        const Name& n = names[(t + i) % names.size()];
        auto found = ll.lookup(*n.parent, n.name);
        ASSERT_TRUE(found.ok()) << fmt::format("{}", found.error());
        EXPECT_EQ(found->first.ino(), n.ino);
        EXPECT_EQ(found->second.ino, n.ino);
        held.push_back(std::move(found->first));
        // Drop the oldest now and then, and sometimes all at once, so that counts reach zero
        // while other threads look the same names up again.
        if (held.size() > 3) held.erase(held.begin());
        if (i % 17 == t) held.clear();
        for (const InodeHandle& h : held) EXPECT_TRUE(ll_state(ll).inodes.contains(h.ino()));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    // "sub" is still held by walk(); nobody holds the others.
    if (n.ino != sub.ino()) {
      EXPECT_FALSE(record(ll, n.ino)) << n.name;
    }
    EXPECT_EQ(for_test(ll).child_ino(n.parent->ino(), n.name), n.ino);
  }
  ASSERT_TRUE(record(ll, sub.ino()));
  EXPECT_EQ(record(ll, sub.ino())->ref_count, 1u);
  EXPECT_FALSE(
      capture->find_event("inode refcount underflow — invariant violated, skipping decrement"));
}

// Lookups racing the drop of every KivoLL: handles made before the state ends are released after
// it, on other threads, and do nothing; the state ends once the last KivoLL (or a release holding
// it for a moment) is gone.
TEST_F(CoreTest, HandlesOutliveTheStateWhileLookupsRaceItsDrop) {
  for (int round = 0; round < 5; ++round) {
    std::optional<KivoLL> ll(make_ll());
    std::weak_ptr<KivoLLState> weak = weak_state(*ll);
    std::vector<InodeHandle> kept;
    {
      auto [acme, a] = must_lookup(*ll, ll->root(), "acme");
      auto [demo, d] = must_lookup(*ll, acme, "demo");
      kept.push_back(std::move(acme));
      kept.push_back(std::move(demo));
    }
    const InodeHandle& demo = kept.back();
    std::vector<std::vector<InodeHandle>> per_thread(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < per_thread.size(); ++t) {
      threads.emplace_back([&, t, own = std::optional<KivoLL>(*ll)]() mutable {
        for (int i = 0; i < 20; ++i) {
          auto found = own->lookup(demo, i % 2 == 0 ? "a.txt" : "sub");
          if (found.ok()) per_thread[t].push_back(std::move(found->first));
          if (i == 10 + static_cast<int>(t)) own.reset();
          if (!own) break;
        }
        // Released on this thread, while or after the others drop theirs.
        per_thread[t].resize(per_thread[t].size() / 2);
      });
    }
    ll.reset();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(weak.expired());
    // After the state: releasing and re-acquiring through the dead reference do nothing.
    per_thread.clear();
    kept.clear();
    InodeHandle late = InodeHandle::from_weak(5, weak);
    late.release();
    EXPECT_EQ(late.ino(), 0u);
  }
}

// A record below a directory keeps the directory's record, whoever else lets go of it, so a
// handle deep in a tree can always find its repository; the last record going takes the
// directories it alone kept with it.
TEST_F(CoreTest, ARecordBelowADirectoryKeepsTheDirectoryUntilItGoes) {
  KivoLL ll = make_ll();
  auto [acme, acme_attr] = must_lookup(ll, ll.root(), "acme");
  auto [demo, demo_attr] = must_lookup(ll, acme, "demo");
  auto [sub, sub_attr] = must_lookup(ll, demo, "sub");
  auto [b, b_attr] = must_lookup(ll, sub, "b.txt");
  sub.release();
  demo.release();
  ASSERT_TRUE(record(ll, sub_attr.ino));
  ASSERT_TRUE(record(ll, demo_attr.ino));
  EXPECT_EQ(record(ll, sub_attr.ino)->ref_count, 0u);
  EXPECT_EQ(record(ll, sub_attr.ino)->ref_count.children(), 1u);
  auto location = for_test(ll).resolve_repo_location(b_attr.ino);
  ASSERT_TRUE(location.ok()) << fmt::format("{}", location.error());
  EXPECT_EQ(location.value().path, "sub/b.txt");
  auto read = ll.read(b, 0, 100);
  ASSERT_TRUE(read.ok()) << fmt::format("{}", read.error());

  // A second child and a lost race for the same child leave one unit per record.
  auto [deep, deep_attr] = must_lookup(ll, InodeHandle::acquire(ll, sub_attr.ino), "deep");
  auto [again, again_attr] = must_lookup(ll, InodeHandle::acquire(ll, sub_attr.ino), "b.txt");
  EXPECT_EQ(record(ll, sub_attr.ino)->ref_count.children(), 2u);
  again.release();
  deep.release();
  EXPECT_FALSE(record(ll, deep_attr.ino));
  EXPECT_EQ(record(ll, sub_attr.ino)->ref_count.children(), 1u);

  trace::ScopedCapture capture;
  b.release();
  EXPECT_FALSE(record(ll, b_attr.ino));
  EXPECT_FALSE(record(ll, sub_attr.ino));
  EXPECT_FALSE(record(ll, demo_attr.ino));
  // acme is pinned, and held no unit for demo.
  ASSERT_TRUE(record(ll, acme_attr.ino));
  EXPECT_EQ(record(ll, acme_attr.ino)->ref_count.word(), 1u);
  EXPECT_FALSE(
      capture->find_event("inode child count underflow — invariant violated, skipping decrement"));
}

// Threads take and drop handles on the same records (by lookup and by number) while others drop
// theirs to zero and so evict them: a handle that counted always finds its record, nothing is
// counted below zero, and when everyone is done only the held records remain, with exact counts.
TEST_F(CoreTest, HandlesTakenWhileRecordsAreEvictedStayExact) {
  KivoLL ll = make_ll();
  InodeHandle demo = walk(ll, "acme/demo");
  const std::uint64_t sub = for_test(ll).child_ino(demo.ino(), "sub");
  const char* const names[] = {"a.txt", "run.sh", "sub"};
  trace::ScopedCapture capture;
  std::atomic<bool> missing{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const char* name = names[(i + t) % 3];
        if (t % 2 == 0) {
          // Takers: a looked-up handle, then more by number while it is held.
          auto found = ll.lookup(demo, name);
          if (!found.ok()) {
            missing = true;
            continue;
          }
          const std::uint64_t n = found->first.ino();
          std::vector<InodeHandle> extra;
          for (int k = 0; k < 3; ++k) extra.push_back(InodeHandle::acquire(ll, n));
          if (std::string_view(name) == "sub") {
            // Below a directory that this thread then lets go of, as the path layer does.
            auto below = ll.lookup(found->first, "b.txt");
            if (!below.ok()) {
              missing = true;
              continue;
            }
            found->first.release();
            extra.clear();
            if (!for_test(ll).resolve_repo_location(below->first.ino()).ok()) missing = true;
            continue;
          }
          if (!ll_state(ll).inodes.contains(n)) missing = true;
          // Dropped in another order than taken: the looked-up one first now and then.
          if (i % 2 == 0) found->first.release();
        } else {
          // Evictors: handles by number only, which count when a record is there, dropped at
          // once so that counts reach zero while the takers work.
          const std::uint64_t n = for_test(ll).child_ino(demo.ino(), name);
          InodeHandle h = InodeHandle::acquire(ll, n);
          h.release();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(missing.load());
  for (const char* name : names)
    EXPECT_FALSE(record(ll, for_test(ll).child_ino(demo.ino(), name))) << name;
  EXPECT_FALSE(record(ll, for_test(ll).child_ino(sub, "b.txt")));
  ASSERT_TRUE(record(ll, demo.ino()));
  EXPECT_EQ(record(ll, demo.ino())->ref_count.word(), 1u);  // one handle, no child record
  EXPECT_FALSE(
      capture->find_event("inode refcount underflow — invariant violated, skipping decrement"));
  EXPECT_FALSE(
      capture->find_event("inode child count underflow — invariant violated, skipping decrement"));
}

// --- Records kept after their last handle ---

std::string text_of(const KivoLL& ll, const InodeHandle& h) {
  auto bytes = ll.read(h, 0, 0);
  EXPECT_TRUE(bytes.ok()) << fmt::format("{}", bytes.error());
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST_F(CoreTest, ARetainedRecordIsFoundAgainUntilNewerOnesPushItOut) {
  KivoLL ll = make_ll(config(), nullptr, 2);
  InodeHandle demo = walk(ll, "acme/demo");
  std::vector<std::uint64_t> inos;
  for (const char* name : {"a.txt", "run.sh"})
    inos.push_back(must_lookup(ll, demo, name).second.ino);
  for (const std::uint64_t n : inos) {
    ASSERT_TRUE(record(ll, n)) << n;
    EXPECT_EQ(record(ll, n)->ref_count.word(), 1u) << n;  // the list's unit only
    EXPECT_TRUE(ll_state(ll).inodes.retained().contains(n)) << n;
  }
  EXPECT_EQ(record(ll, demo.ino())->ref_count.children(), 2u);

  // The same record answers the next lookup: a mark made on it is still there.
  const WallTime mark = WallTime(std::chrono::seconds(12345));
  ll_state(ll).inodes.with_mut(inos[0], [&](InodeRecord& r) { r.attr.mtime = mark; });
  {
    auto [h, attr] = must_lookup(ll, demo, "a.txt");
    EXPECT_EQ(attr.ino, inos[0]);
    EXPECT_EQ(attr.mtime, mark);
    EXPECT_EQ(record(ll, inos[0])->ref_count.word(), 2u);
    EXPECT_EQ(text_of(ll, h), "hello world!");
  }
  EXPECT_EQ(record(ll, inos[0])->ref_count.word(), 1u);

  // A third name pushes out the oldest, which goes as at any last release.
  trace::ScopedCapture capture;
  inos.push_back(must_lookup(ll, demo, "debug.log").second.ino);
  EXPECT_FALSE(record(ll, inos[0]));
  auto ev = capture->find_event("evicting inode (refcount → 0)");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->field_text("addr"), std::to_string(inos[0]));
  EXPECT_EQ(ll_state(ll).inodes.retained().size(), 2u);
  EXPECT_TRUE(record(ll, inos[1]) && record(ll, inos[2]));
  EXPECT_EQ(record(ll, demo.ino())->ref_count.children(), 2u);
}

TEST_F(CoreTest, RecordsWhoseContentLivesBesideThemAreNotRetained) {
  KivoLL ll = make_ll(config(), nullptr, 4);
  InodeHandle demo = walk(ll, "acme/demo");
  // A file with a log entry (its buffered content would outlive the list's bound).
  {
    auto [h, attr] = must_lookup(ll, demo, "a.txt");
    const std::uint8_t byte = 'x';
    ASSERT_TRUE(ll.write(h, 0, std::span(&byte, 1)).ok());
    ASSERT_TRUE(ll.write_log()->flush_waiting(attr.ino).ok());
    h.release();
    EXPECT_FALSE(record(ll, attr.ino));
  }
  // A local record (its content would be dropped only when the list lets it go).
  {
    auto [h, attr] = must_lookup(ll, demo, "run.sh");
    ll_state(ll).inodes.with_mut(attr.ino,
                                 [](InodeRecord& r) { r.backing.v = InodeBacking::Local{}; });
    h.release();
    EXPECT_FALSE(record(ll, attr.ino));
  }
  EXPECT_EQ(ll_state(ll).inodes.retained().size(), 0u);
}

// A stored file the ignore rules cover, once changed here, holds the only copy of its bytes: its
// record outlives leaving the retained list and the list emptied by new trees, and the name keeps
// answering those bytes; removing the name drops it.
TEST_F(CoreTest, AnIgnoredStoredFileChangedHereKeepsItsRecordUntilItsNameGoes) {
  struct Case {
    const char* how;
    std::function<bool(const KivoLL&, const InodeHandle&)> change;
    std::string text;
  };
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::vector<Case> cases = {
      {"write",
       [&](const KivoLL& ll, const InodeHandle& h) { return ll.write(h, 1, bytes("OG")).ok(); },
       "lOG"},
      {"truncate", [](const KivoLL& ll, const InodeHandle& h) { return ll.truncate(h, 1).ok(); },
       "l"},
      {"replace",
       [&](const KivoLL& ll, const InodeHandle& h) {
         return ll.replace_content(h, bytes("replaced")).ok();
       },
       "replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    KivoLL ll = make_ll(config(), nullptr, 1);
    InodeHandle demo = walk(ll, "acme/demo");
    std::uint64_t n = 0;
    {
      auto [h, attr] = must_lookup(ll, demo, "debug.log");
      n = attr.ino;
      ASSERT_TRUE(c.change(ll, h));
    }
    EXPECT_TRUE(ll_state(ll).inodes.retained().contains(n));
    // Pushed out of the list by another name: no unit left, and still there.
    (void)must_lookup(ll, demo, "a.txt");
    ASSERT_TRUE(record(ll, n));
    EXPECT_EQ(record(ll, n)->ref_count.word(), 0u);
    for (std::uint8_t round = 0; round < 2; ++round) {
      // Another file flushed: the directories are re-pointed at the trees the service sent back,
      // the epoch is raised and the list emptied. The next lookup reads the new listing.
      {
        auto [other, other_attr] = must_lookup(ll, demo, "a.txt");
        ASSERT_TRUE(ll.write(other, 0, std::span(&round, 1)).ok());
        ASSERT_TRUE(ll.write_log()->flush_waiting(other_attr.ino).ok());
      }
      ASSERT_TRUE(record(ll, n));
      auto [h, attr] = must_lookup(ll, demo, "debug.log");
      EXPECT_EQ(attr.ino, n);
      EXPECT_EQ(attr.size, c.text.size());
      auto read = ll.read(h, 0, 64);
      ASSERT_TRUE(read.ok()) << fmt::format("{}", read.error());
      EXPECT_EQ(std::string(read->begin(), read->end()), c.text);
    }
    if (&c == &cases.back()) {
      // The name goes on the service too (stored), and the record with it.
      ASSERT_TRUE(ll.unlink(demo, "debug.log").ok());
      EXPECT_FALSE(record(ll, n));
      auto gone = ll.lookup(demo, "debug.log");
      ASSERT_FALSE(gone.ok());
      EXPECT_TRUE(std::holds_alternative<InodeError::PathNotFound>(gone.error().v));
    }
  }
}

// What happens to a name after its record was retained: the next lookup must see the change.
TEST_F(CoreTest, ARetainedRecordNeverAnswersForAChangedName) {
  struct Case {
    const char* what;
    std::function<void(const KivoLL&, const InodeHandle& repo)> change;
    const char* name;                    // looked up after the change
    std::optional<std::string> content;  // none: the name is gone
    bool same_ino;                       // the retained record's number answers it
  };
  const Case cases[] = {
      {"unlink",
       [](const KivoLL& ll, const InodeHandle& repo) {
         ASSERT_TRUE(ll.unlink(repo, "a.txt").ok());
       },
       "a.txt", std::nullopt, false},
      {"rename away",
       [](const KivoLL& ll, const InodeHandle& repo) {
         ASSERT_TRUE(ll.rename(repo, "a.txt", repo, "moved.txt").ok());
       },
       "moved.txt", "hello world!", true},
      {"rename onto",
       [](const KivoLL& ll, const InodeHandle& repo) {
         ASSERT_TRUE(ll.rename(repo, "run.sh", repo, "a.txt").ok());
       },
       "a.txt", "#!/bin/sh\n", false},
      {"switch",
       [](const KivoLL& ll, const InodeHandle&) {
         ASSERT_TRUE(ll.edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
       },
       "a.txt", "changed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll(config(), nullptr, 8);
    InodeHandle repo = walk(ll, "acme/demo");
    const std::uint64_t n = must_lookup(ll, repo, "a.txt").second.ino;
    ASSERT_TRUE(ll_state(ll).inodes.retained().contains(n));
    c.change(ll, repo);
    if (!c.same_ino) {
      EXPECT_FALSE(ll_state(ll).inodes.retained().contains(n));
      EXPECT_FALSE(record(ll, n));
    }
    auto found = ll.lookup(repo, c.name);
    if (!c.content) {
      EXPECT_FALSE(found.ok());
      continue;
    }
    ASSERT_TRUE(found.ok()) << fmt::format("{}", found.error());
    EXPECT_EQ(found->second.ino == n, c.same_ino);
    EXPECT_EQ(text_of(ll, found->first), *c.content);
  }
}

// A write brings back the repository's tree as the service holds it now, which may carry what
// another client changed meanwhile: a name read before the write must then be read from that tree,
// as it would be without retained records (the file's own record and the directories kept for it
// alike).
TEST_F(CoreTest, ARecordRetainedBeforeAWriteGivesWayToTheTreeTheWriteBroughtBack) {
  for (const std::string path : {"run.sh", "sub/deep/c.txt"}) {
    SCOPED_TRACE(path);
    KivoLL ll = make_ll(config(), nullptr, 8);
    InodeHandle repo = walk(ll, "acme/demo");
    auto write_a = [&](std::uint8_t byte) {
      auto [h, attr] = must_lookup(ll, repo, "a.txt");
      ASSERT_TRUE(ll.write(h, 0, std::span(&byte, 1)).ok());
      ASSERT_TRUE(ll.write_log()->flush_waiting(attr.ino).ok());
    };
    // The file at `path`, read through fresh lookups that are all dropped again.
    auto read_path = [&]() -> std::string {
      InodeHandle cur = InodeHandle::acquire(ll, repo.ino());
      std::string_view rest = path;
      for (;;) {
        const std::size_t slash = rest.find('/');
        auto found = ll.lookup(cur, rest.substr(0, slash));
        if (!found.ok()) return fmt::format("{}", found.error());
        cur = std::move(found->first);
        if (slash == std::string_view::npos) return text_of(ll, cur);
        rest = rest.substr(slash + 1);
      }
    };
    write_a('x');  // forks the change the next write goes to
    const std::string before = read_path();
    ASSERT_NE(before, "remote");

    const auto change = ll.current_change("acme", "demo");
    ASSERT_TRUE(change.ok()) << fmt::format("{}", change.error());
    ASSERT_TRUE(fake_->store()
                    .add_commit(*fake_->store().repo_id("acme", "demo"), change->first.bytes(),
                                {fake::ModifyFileOp{path, std::string("remote")}}, "elsewhere")
                    .ok());
    EXPECT_EQ(read_path(), before);  // the tree read before the write still answers
    write_a('y');
    EXPECT_EQ(read_path(), "remote");
  }
}

// A lookup of a held directory that read its parent's tree before a mutation re-pointed the
// directories, and finds the directory only after the mutation re-pointed it but before it raised
// the epoch, must not put it back on the older tree: a file just made below it would be missed.
// The lookup waits in its probe of the root's ignore file, the mutation in its listing of the
// directory's new tree, which it makes after it re-pointed the directory.
TEST_F(CoreTest, ALookupRacingAMutationNeverPutsAHeldDirectoryBackOnAnOlderTree) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  const std::optional<protocol::TreeId> old_tree = record(ll, sub.ino())->backing.tree();
  ASSERT_TRUE(ll.opendir(sub).ok());  // its tree is listed from the cache from now on
  // A mutation elsewhere leaves the held directory's record at an older epoch than lookups'.
  ASSERT_TRUE(ll.create(repo, "elsewhere.txt", 0644).ok());
  ASSERT_LT(record(ll, sub.ino())->epoch.get(), ll_state(ll).inodes.tree_epoch());
  // The root's ignore file is read again by the next lookup in the root, from the service.
  ll_data(ll).clear_ignore_tracker("acme", "demo");
  data::cache::BlobCache& blobs = *ll_data(ll).caches().blobs;
  const std::uint64_t capacity = blobs.memory_capacity();
  ASSERT_TRUE(blobs.resize(0).ok());
  ASSERT_TRUE(blobs.resize(capacity).ok());

  // Another writer's commit in the change: the mutation cannot derive its new trees from the
  // cached ones and lists them.
  auto change = ll.current_change("acme", "demo");
  ASSERT_TRUE(change.ok());
  ASSERT_TRUE(fake_->store()
                  .add_commit(*fake_->store().repo_id("acme", "demo"), change->first.bytes(),
                              {fake::CreateFileOp{"theirs.txt", std::string("t")}}, "elsewhere")
                  .ok());

  fake::Control& control = fake_->control();
  control.script("GetBlob", fake::FaultAction::hang());
  auto looked_up = std::async(std::launch::async, [&] { return ll.lookup(repo, "sub"); });
  ASSERT_TRUE(control.wait_for_hanging("GetBlob", 1, testing::kPatience));
  // The mutation lists the new root tree, re-points the directory and lists its new tree.
  control.script("ListTree", fake::FaultAction::delay_by(std::chrono::milliseconds(0)));
  control.script("ListTree", fake::FaultAction::hang());
  const std::uint64_t epoch = ll_state(ll).inodes.tree_epoch();
  auto created = std::async(std::launch::async, [&] { return ll.create(sub, "new.txt", 0644); });
  ASSERT_TRUE(control.wait_for_hanging("ListTree", 1, testing::kPatience));
  // The mutation re-pointed the directory and has not raised the epoch yet.
  const std::optional<protocol::TreeId> new_tree = record(ll, sub.ino())->backing.tree();
  ASSERT_NE(new_tree, old_tree);
  ASSERT_EQ(ll_state(ll).inodes.tree_epoch(), epoch);

  control.release("GetBlob");
  auto found = looked_up.get();
  ASSERT_TRUE(found.ok()) << fmt::format("{}", found.error());
  EXPECT_EQ(found->second.ino, sub.ino());
  control.release("ListTree");
  ASSERT_TRUE(created.get().ok());

  EXPECT_EQ(record(ll, sub.ino())->backing.tree(), new_tree);
  auto made = ll.lookup(sub, "new.txt");
  EXPECT_TRUE(made.ok()) << fmt::format("{}", made.error());
}

// A release that read its record before new trees came back may list it only after they did: the
// list refuses it then, since nothing would take it out again.
TEST(RetainedRecordsTest, AfterTakeAllOnlyRecordsOfTheNewEpochAreListed) {
  RetainedRecords list(2);
  EXPECT_TRUE(list.push(10, 0).listed);
  EXPECT_TRUE(list.push(11, 0).listed);
  EXPECT_EQ(list.push(12, 0).oldest, std::optional<std::uint64_t>(10));
  EXPECT_EQ(list.take_all(1), (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(list.size(), 0u);
  const RetainedRecords::Pushed late = list.push(13, 0);
  EXPECT_FALSE(late.listed);
  EXPECT_FALSE(list.contains(13));
  EXPECT_TRUE(list.push(14, 1).listed);
  EXPECT_TRUE(list.contains(14));
}

// A full list pushes its oldest out on every push and stays in order around takes, pushes past
// its capacity many times over included.
TEST(RetainedRecordsTest, PushesPastCapacityPushTheOldestOutInOrder) {
  RetainedRecords list(3);
  std::vector<std::uint64_t> expected;  // the listed numbers, oldest first
  for (std::uint64_t n = 100; n < 120; ++n) {
    if (n == 110) {
      ASSERT_TRUE(list.take(expected[1]));
      expected.erase(expected.begin() + 1);
    }
    const RetainedRecords::Pushed pushed = list.push(n, 0);
    ASSERT_TRUE(pushed.listed) << n;
    std::optional<std::uint64_t> oldest;
    if (expected.size() == 3) {
      oldest = expected.front();
      expected.erase(expected.begin());
    }
    EXPECT_EQ(pushed.oldest, oldest) << n;
    expected.push_back(n);
    if (oldest) {
      EXPECT_FALSE(list.contains(*oldest)) << n;
    }
    for (const std::uint64_t listed : expected) EXPECT_TRUE(list.contains(listed)) << n;
    EXPECT_EQ(list.size(), expected.size());
  }
  EXPECT_FALSE(list.take(100));
  EXPECT_EQ(list.take_all(0), expected);
}

// Threads look names up and drop them again while a list of two pushes records out and evicts
// them: a handle that counted always finds its record, nothing is counted below zero, and when
// everyone is done exactly the listed records remain, each with the list's unit alone.
TEST_F(CoreTest, TakesDropsAndPushOutsOfRetainedRecordsStayExact) {
  KivoLL ll = make_ll(config(), nullptr, 2);
  InodeHandle demo = walk(ll, "acme/demo");
  const char* const names[] = {"a.txt", "run.sh", "debug.log", ".gitignore"};
  trace::ScopedCapture capture;
  std::atomic<bool> missing{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto found = ll.lookup(demo, names[(i * 3 + t) % 4]);
        if (!found.ok() || !ll_state(ll).inodes.contains(found->first.ino())) {
          missing = true;
          continue;
        }
        // A second handle by number, dropped before or after the looked-up one.
        InodeHandle extra = InodeHandle::acquire(ll, found->first.ino());
        if (i % 2 == 0) found->first.release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(missing.load());
  std::size_t kept = 0;
  for (const char* name : names) {
    const std::uint64_t n = for_test(ll).child_ino(demo.ino(), name);
    const bool listed = ll_state(ll).inodes.retained().contains(n);
    ASSERT_EQ(record(ll, n).has_value(), listed) << name;
    if (listed) {
      EXPECT_EQ(record(ll, n)->ref_count.word(), 1u) << name;
    }
    kept += listed ? 1 : 0;
  }
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(record(ll, demo.ino())->ref_count.word(), 1u + (kept << 32));
  EXPECT_FALSE(
      capture->find_event("inode refcount underflow — invariant violated, skipping decrement"));
  EXPECT_FALSE(
      capture->find_event("inode child count underflow — invariant violated, skipping decrement"));
}

// One peek along a whole path answers what a peek per component would, in one call: it passes the
// directories the records answer and stops at the first name that needs the full lookup.
TEST_F(CoreTest, APathPeekPassesTheBoundDirectoriesAndStopsWhereTheRecordsCannotAnswer) {
  KivoLL ll = make_ll();
  InodeTable& table = ll_state(ll).inodes;
  const InodeHandle demo = walk(ll, "acme/demo");
  const InodeHandle sub = walk(ll, "acme/demo/sub");
  const InodeHandle deep = walk(ll, "acme/demo/sub/deep");
  const InodeHandle c = walk(ll, "acme/demo/sub/deep/c.txt");
  const InodeHandle link = walk(ll, "acme/demo/link");
  const InodeHandle a = walk(ll, "acme/demo/a.txt");
  const std::uint64_t acme = *ll.org_inodes().ino_of("acme");
  // The directories whose trees the peek asked about, by their parents; every tree walked.
  std::vector<std::uint64_t> asked;
  auto walked = [&](std::uint64_t parent, const protocol::TreeId&) {
    asked.push_back(parent);
    return true;
  };
  auto peek = [&](std::string_view path, bool leaf) {
    return table.peek_path(NormalPath::strict(path).value(), leaf, walked);
  };

  // Only the directories below the repository root have trees a walk is asked for.
  (void)peek("/acme/demo/sub/deep/c.txt", true);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{demo.ino(), sub.ino()}));

  struct Case {
    std::string_view path;
    bool leaf;
    std::size_t dirs;
    std::uint64_t dir;                   // the deepest directory answered; 0 for none
    std::optional<std::uint64_t> found;  // the leaf's number
  };
  const Case cases[] = {
      {"/acme/demo/sub/deep/c.txt", true, 4, deep.ino(), c.ino()},
      {"/acme/demo/sub/deep/c.txt", false, 4, deep.ino(), std::nullopt},
      {"/acme/demo/sub/missing/c.txt", true, 3, sub.ino(), std::nullopt},
      {"/acme/demo/sub/deep/missing", true, 4, deep.ino(), std::nullopt},
      {"/acme/demo/a.txt/x", true, 2, demo.ino(), std::nullopt},  // a file takes no child
      {"/acme/demo/link/x", true, 2, demo.ino(), std::nullopt},   // a link is not followed
      {"/acme/demo/link", true, 2, demo.ino(), link.ino()},       // but named at the leaf
      {"/acme", true, 0, 0, acme},
      {"/nowhere/demo/a.txt", true, 0, 0, std::nullopt},
      {"/", true, 0, 0, std::nullopt},
  };
  for (const Case& k : cases) {
    const PeekedPath got = peek(k.path, k.leaf);
    EXPECT_EQ(got.dirs, k.dirs) << k.path;
    if (k.dir != 0) {
      EXPECT_EQ(got.dir_attr.ino, k.dir) << k.path;
    }
    ASSERT_EQ(got.leaf.has_value(), k.found.has_value()) << k.path;
    if (k.found) {
      EXPECT_EQ(got.leaf->attr.ino, *k.found) << k.path;
    }
  }
  const PeekedPath file = peek("/acme/demo/sub/deep/c.txt", true);
  ASSERT_TRUE(file.leaf);
  EXPECT_TRUE(file.leaf->blob);
  EXPECT_EQ(file.leaf->attr.kind, data::EntryKind::File);
  EXPECT_EQ(peek("/acme/demo/link", true).leaf->attr.kind, data::EntryKind::Symlink);
}

// A directory path peeked whole is answered in one look afterwards, unless one of its trees was
// not walked yet; a record detached since stops the peek there, the remembered path included.
TEST_F(CoreTest, APathPeekRemembersWalkedPathsAndStopsAtAStaleRecord) {
  KivoLL ll = make_ll();
  InodeTable& table = ll_state(ll).inodes;
  const InodeHandle demo = walk(ll, "acme/demo");
  const InodeHandle sub = walk(ll, "acme/demo/sub");
  const InodeHandle deep = walk(ll, "acme/demo/sub/deep");
  const NormalPath path = NormalPath::strict("/acme/demo/sub/deep/c.txt").value();
  bool all_walked = false;
  auto walked = [&](std::uint64_t, const protocol::TreeId&) { return all_walked; };

  EXPECT_EQ(table.peek_path(path, false, walked).dirs, 4u);
  EXPECT_FALSE(table.remembered_dir_path("acme/demo/sub/deep"));
  all_walked = true;
  EXPECT_EQ(table.peek_path(path, false, walked).dirs, 4u);
  ASSERT_TRUE(table.remembered_dir_path("acme/demo/sub/deep"));
  EXPECT_EQ(table.remembered_dir_path("acme/demo/sub/deep")->ino, deep.ino());

  // sub stays held, so the reset's step marks it stale rather than removing it.
  table.detach_record(sub.ino());
  ASSERT_TRUE(record(ll, sub.ino()));
  const PeekedPath stopped = table.peek_path(path, true, walked);
  EXPECT_EQ(stopped.dirs, 2u);
  EXPECT_EQ(stopped.dir_attr.ino, demo.ino());
  EXPECT_FALSE(stopped.leaf);
}

}  // namespace
}  // namespace kivo::core
