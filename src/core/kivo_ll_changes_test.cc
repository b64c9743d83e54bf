#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
#include "core/write_wal.h"

namespace kivo::core {
namespace {

using protocol::RepoTarget;
using support::Result;
using testing::CoreTest;

using testing::text;

class ChangesTest : public CoreTest {
 protected:
  // The sweeper never finds an entry due, so only the operations under test flush.
  data::FsConfig config() const {
    data::FsConfig c = CoreTest::config();
    c.wal_flush_idle = std::chrono::hours(1);
    c.wal_flush_max_age = std::chrono::hours(1);
    return c;
  }
  using CoreTest::make_ll;
  KivoLL make_ll() { return make_ll(config()); }
  std::string demo_id() { return *fake_->store().repo_id("acme", "demo"); }
  // The bookmark as the service holds it now.
  fake::Ref bookmark(const std::string& name) {
    auto ref = fake_->store().resolve_ref(demo_id(), "refs/heads/" + name);
    EXPECT_TRUE(ref.ok()) << name;
    return ref.ok() ? ref.value() : fake::Ref{};
  }
  static protocol::CommitId commit_of(const fake::Ref& ref) {
    return protocol::CommitId(ref.target);
  }

  // An invalidator that keeps what it hears, in order.
  std::shared_ptr<const Invalidator> recorder() {
    return std::make_shared<const Invalidator>([this](Invalidation inv) {
      std::lock_guard lock(mu_);
      heard_.push_back(debug_string(inv));
    });
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }

  std::mutex mu_;
  std::vector<std::string> heard_;  // guarded by mu_
};

TEST_F(ChangesTest, CurrentRevAndCommitNeedAnOpenRepoWhileCurrentChangeOpensIt) {
  KivoLL ll = make_ll();
  auto rev = ll.current_rev("acme", "demo");
  ASSERT_FALSE(rev.ok());
  EXPECT_THAT(fmt::format("{}", rev.error()), ::testing::HasSubstr("repo state not initialized"));
  auto commit = ll.current_commit_oid("acme", "demo");
  ASSERT_FALSE(commit.ok());
  EXPECT_THAT(fmt::format("{}", commit.error()),
              ::testing::HasSubstr("repo state not initialized"));

  auto current = ll.current_change("acme", "demo");
  ASSERT_TRUE(current.ok()) << fmt::format("{}", current.error());
  const fake::Ref main = bookmark("main");
  EXPECT_EQ(current.value().first.bytes(), main.change_id);
  EXPECT_EQ(current.value().second, commit_of(main));
  EXPECT_EQ(ll.current_rev("acme", "demo").value(), RepoTarget::change(current.value().first));
  EXPECT_EQ(ll.current_commit_oid("acme", "demo").value(), commit_of(main));
}

TEST_F(ChangesTest, EnsureRepoStartsAtTheConfiguredTargetElseTheDefaultBookmark) {
  struct Case {
    const char* what;
    std::vector<data::RepoConfig> repos;
    const char* expected;
  };
  const Case cases[] = {
      {"not configured", {}, "main"},
      {"configured at a bookmark", {{"demo", RepoTarget::bookmark("topic")}}, "topic"},
      {"configured without a target", {{"demo", std::nullopt}}, "main"},
      {"only the first entry counts",
       {{"demo", std::nullopt}, {"demo", RepoTarget::bookmark("topic")}},
       "main"},
  };
  for (const Case& c : cases) {
    data::FsConfig cfg = config();
    cfg.orgs[0].repos = c.repos;
    KivoLL ll = make_ll(std::move(cfg));
    ASSERT_TRUE(for_test(ll).ensure_repo("acme", "demo").ok()) << c.what;
    EXPECT_EQ(ll.current_commit_oid("acme", "demo").value(), commit_of(bookmark(c.expected)))
        << c.what;
  }
  KivoLL ll = make_ll();
  auto missing = for_test(ll).ensure_repo("acme", "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(std::holds_alternative<data::DataError>(missing.error().v));
}

TEST_F(ChangesTest, ListChangesTakesLimitZeroAsAll) {
  data::FsConfig cfg = config();
  cfg.orgs[0].repos.push_back(data::RepoConfig{"demo", RepoTarget::bookmark("topic")});
  KivoLL ll = make_ll(std::move(cfg));
  auto all = ll.list_changes("acme", "demo", 0);
  ASSERT_TRUE(all.ok()) << fmt::format("{}", all.error());
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value()[0].commit_id, protocol::fmt_oid_hex(bookmark("topic").target));
  EXPECT_EQ(all.value()[1].commit_id, protocol::fmt_oid_hex(bookmark("main").target));
  auto one = ll.list_changes("acme", "demo", 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(one.value()[0], all.value()[0]);
}

TEST_F(ChangesTest, BookmarksAreCreatedMovedAndListedWithoutSwitching) {
  KivoLL ll = make_ll();
  const auto before = ll.current_change("acme", "demo").value();

  ASSERT_TRUE(ll.create_bookmark("acme", "demo", "fresh", RepoTarget::bookmark("topic")).ok());
  EXPECT_EQ(bookmark("fresh").target, bookmark("topic").target);
  auto names = ll.list_bookmarks("acme", "demo");
  ASSERT_TRUE(names.ok());
  std::sort(names.value().begin(), names.value().end());
  EXPECT_EQ(names.value(), (std::vector<std::string>{"fresh", "main", "topic"}));

  // A change revision names the change's commit as the service has it now, which moved since.
  const fake::Ref topic = bookmark("topic");
  auto elsewhere = fake_->store().add_commit(
      demo_id(), topic.change_id, {fake::ModifyFileOp{"a.txt", std::string("again")}}, "other");
  ASSERT_TRUE(elsewhere.ok());
  const RepoTarget work = RepoTarget::change(protocol::ChangeId(topic.change_id));
  ASSERT_TRUE(ll.create_bookmark("acme", "demo", "late", work).ok());
  EXPECT_EQ(bookmark("late").target, elsewhere.value().commit);

  ASSERT_TRUE(ll.move_bookmark("acme", "demo", "main", work).ok());
  EXPECT_EQ(bookmark("main").target, elsewhere.value().commit);
  // Moved elsewhere in between: the next move reads the new sequence and still succeeds.
  ASSERT_TRUE(fake_->store().force_bookmark(demo_id(), "main", topic.target).ok());
  ASSERT_TRUE(ll.move_bookmark("acme", "demo", "main", RepoTarget::bookmark("fresh")).ok());
  EXPECT_EQ(bookmark("main").target, topic.target);

  EXPECT_EQ(ll.current_change("acme", "demo").value(), before);
}

TEST_F(ChangesTest, ReadOnlyRefusesBookmarkWritesButEditsWithoutWriteAccess) {
  data::FsConfig cfg = config();
  cfg.read_only = true;
  KivoLL ll = make_ll(std::move(cfg));
  auto created = ll.create_bookmark("acme", "demo", "fresh", RepoTarget::bookmark("main"));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(fmt::format("{}", created.error()), "mount is read-only");
  auto moved = ll.move_bookmark("acme", "demo", "main", RepoTarget::bookmark("topic"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(fmt::format("{}", moved.error()), "mount is read-only");
  EXPECT_EQ(fake_->control().call_count("CreateBookmark"), 0u);
  EXPECT_EQ(fake_->control().call_count("MoveBookmark"), 0u);

  auto edited = ll.edit_change("acme", "demo", RepoTarget::bookmark("topic"));
  ASSERT_TRUE(edited.ok()) << fmt::format("{}", edited.error());
  EXPECT_EQ(edited.value().bytes(), bookmark("topic").change_id);
  EXPECT_FALSE(ll_data(ll).repo_state("acme", "demo").value().write_state->snapshot().writable);
}

TEST_F(ChangesTest, ASwitchTellsTheInvalidatorTheRootThenEachChildEntryAndInode) {
  KivoLL ll = make_ll(config(), recorder());
  const std::uint64_t root = walk(ll, "acme/demo").ino();
  InodeHandle file = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.edit_change("acme", "demo", RepoTarget::bookmark("topic")).ok());
  EXPECT_EQ(heard(), (std::vector<std::string>{
                         debug_string(Invalidation{Invalidation::Inode{root}}),
                         debug_string(Invalidation{Invalidation::Entry{root, "a.txt"}}),
                         debug_string(Invalidation{Invalidation::Inode{file.ino()}})}));
}

TEST_F(ChangesTest, ASwitchDetachesWhatLiesBelowTheRootAndReRootsIt) {
  KivoLL ll = make_ll();
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle file = walk(ll, "acme/demo/a.txt");
  InodeHandle sub = walk(ll, "acme/demo/sub");
  const std::uint64_t deep = walk(ll, "acme/demo/sub/deep").ino();  // released: evicted
  ASSERT_TRUE(ll.mkdir(repo, "local", 0755).ok());

  auto edited = ll.edit_change("acme", "demo", RepoTarget::bookmark("topic"));
  ASSERT_TRUE(edited.ok()) << fmt::format("{}", edited.error());
  EXPECT_EQ(edited.value().bytes(), bookmark("topic").change_id);

  // The root keeps its number and stands on the new commit's tree.
  auto topic_commit = fake_->store().get_commit(demo_id(), bookmark("topic").target);
  ASSERT_TRUE(topic_commit.ok());
  EXPECT_EQ(record(ll, repo.ino())->backing.tree(), protocol::TreeId(topic_commit.value().tree));
  // Held records stay, stale; mutations under a stale parent are refused.
  EXPECT_TRUE(record(ll, file.ino())->is_stale());
  EXPECT_TRUE(record(ll, sub.ino())->is_stale());
  EXPECT_FALSE(record(ll, deep).has_value());
  auto refused = ll.mkdir(sub, "x", 0755);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(fmt::format("{}", refused.error()),
            fmt::format("inode {} is stale (detached)", sub.ino()));

  // A fresh lookup makes a new record with the new content; the local directory is gone.
  auto [again, attr] = must_lookup(ll, repo, "a.txt");
  EXPECT_NE(again.ino(), file.ino());
  auto content = ll.read(again, 0, 0);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(text(content.value()), "changed");
  auto local = ll.lookup(repo, "local");
  ASSERT_FALSE(local.ok());
  EXPECT_TRUE(std::holds_alternative<InodeError::PathNotFound>(local.error().v));
}

// A lookup that listed the old root tree and binds its name only after the whole switch: the
// record it makes names the old change's content, and must not answer the name afterwards, neither
// kept after its last handle nor peeked by the path layer.
TEST_F(ChangesTest, ALookupThatListedTheOldTreeBeforeASwitchIsNotAnsweredAfterIt) {
  KivoLL ll = make_ll(config(), nullptr, 16);
  InodeHandle repo = walk(ll, "acme/demo");
  fake::Control& control = fake_->control();
  control.script("ListTree", fake::FaultAction::hang());
  auto racing = std::async(std::launch::async, [&] { return ll.lookup(repo, "a.txt"); });
  ASSERT_TRUE(control.wait_for_hanging("ListTree", 1, testing::kPatience));
  ASSERT_TRUE(ll.edit_change("acme", "demo", RepoTarget::bookmark("topic")).ok());
  control.release("ListTree");
  auto raced = racing.get();
  ASSERT_TRUE(raced.ok()) << fmt::format("{}", raced.error());
  raced.value().first.release();

  std::optional<PeekedChild> peeked = ll.peek_child(repo.ino(), "a.txt");
  if (peeked) {
    ASSERT_TRUE(peeked->blob);
    auto bytes = ll_data(ll).read_blob("acme", "demo", *peeked->blob, 0, 0);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(text(bytes.value()), "changed");
  }
  auto [again, attr] = must_lookup(ll, repo, "a.txt");
  EXPECT_EQ(attr.size, 7u);
  auto content = ll.read(again, 0, 0);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(text(content.value()), "changed");
}

TEST_F(ChangesTest, ResetWithoutARootRecordStillDropsTheLocalTree) {
  KivoLL ll = make_ll();
  ASSERT_TRUE(for_test(ll).ensure_repo("acme", "demo").ok());
  (void)for_test(ll).ensure_ephemeral_dirs("acme", "demo", "x/y");
  ASSERT_NE(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "x/y"), nullptr);
  ASSERT_TRUE(ll.reset_repo_state("acme", "demo").ok());
  EXPECT_EQ(ll_state(ll).heap_tree.heap().resolve("acme", "demo", "x"), nullptr);

  auto missing = ll.reset_repo_state("nope", "demo");
  ASSERT_FALSE(missing.ok());
  const auto* data = std::get_if<data::DataError>(&missing.error().v);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(std::holds_alternative<data::DataError::OrgNotFound>(data->v));
}

using testing::bytes_of;

// Names that only this instance held (an ignored link or file, a directory made here) go with a
// switch. A lookup made while the switch tells the invalidator, after the tree epoch went up,
// must not find them in the repository's heap and bind them at the new epoch: its record, held
// as the path layer holds what it walked, would answer every lookup after the switch.
TEST_F(ChangesTest, ALookupRacingTheEndOfASwitchKeepsNoNameTheSwitchDropped) {
  struct Case {
    const char* what;
    const char* name;
    std::function<bool(const KivoLL&, const InodeHandle&)> make;
  };
  const Case cases[] = {
      {"ignored link", "x.log",
       [](const KivoLL& ll, const InodeHandle& repo) {
         return ll.symlink(repo, "x.log", "a.txt").ok();
       }},
      {"ignored file", "x.log",
       [](const KivoLL& ll, const InodeHandle& repo) {
         return ll.create(repo, "x.log", 0644, bytes_of("local")).ok();
       }},
      {"directory made here", "made",
       [](const KivoLL& ll, const InodeHandle& repo) { return ll.mkdir(repo, "made", 0755).ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> told;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::atomic<bool> first{true};
    // The first thing the switch tells the invalidator holds it there until the lookup is done.
    auto paused = std::make_shared<const Invalidator>([&](const Invalidation&) {
      if (!first.exchange(false)) return;
      told.set_value();
      going.wait();
    });
    KivoLL ll = make_ll(config(), paused);
    InodeHandle repo = walk(ll, "acme/demo");
    ASSERT_TRUE(c.make(ll, repo));
    auto switched = std::async(std::launch::async, [&] {
      return ll.edit_change("acme", "demo", RepoTarget::bookmark("topic"));
    });
    std::future<void> telling = told.get_future();
    testing::get_within(telling, "the switch to tell the invalidator");
    // Kept until the case ends, as the path layer keeps what it walked.
    auto raced = ll.lookup(repo, c.name);
    go.set_value();
    ASSERT_TRUE(switched.get().ok());
    auto after = ll.lookup(repo, c.name);
    if (after.ok()) {
      ADD_FAILURE() << "found, of kind " << static_cast<int>(after->second.kind);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<InodeError::PathNotFound>(after.error().v))
        << text(after.error());
  }
}

// A switch with a pending write: the write is flushed into the change it was made in, and the
// inode it was made through is stale afterwards.
TEST_F(ChangesTest, ASwitchKeepsPendingWritesInTheOldChange) {
  struct Case {
    const char* what;
    std::function<Result<protocol::ChangeId, InodeError>(const KivoLL&)> run;
    const char* content_after;
  };
  const Case cases[] = {
      {"new change",
       [](const KivoLL& ll) { return ll.new_change("acme", "demo", RepoTarget::bookmark("main")); },
       "hello world!"},
      {"edit change",
       [](const KivoLL& ll) {
         return ll.edit_change("acme", "demo", RepoTarget::bookmark("topic"));
       },
       "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->control().clear_journal();
    KivoLL ll = make_ll();
    InodeHandle repo = walk(ll, "acme/demo");
    InodeHandle file = walk(ll, "acme/demo/a.txt");
    ASSERT_TRUE(ll.write(file, 0, bytes_of("pending")).ok());
    auto switched = c.run(ll);
    ASSERT_TRUE(switched.ok()) << fmt::format("{}", switched.error());
    EXPECT_EQ(ll.current_change("acme", "demo").value().first, switched.value());

    // The write went into the change forked for it, before the switch.
    auto snaps = fake_->control().journal("SnapshotChange");
    ASSERT_EQ(snaps.size(), 1u);
    auto old_change = protocol::ChangeId::from_reverse_hex(snaps[0].object);
    ASSERT_TRUE(old_change.ok()) << snaps[0].object;
    EXPECT_NE(old_change.value(), switched.value());
    data::FsConfig cfg = config();
    cfg.orgs[0].repos.push_back(data::RepoConfig{"demo", RepoTarget::change(old_change.value())});
    KivoLL old = make_ll(std::move(cfg));
    auto kept = old.read(walk(old, "acme/demo/a.txt"), 0, 0);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(text(kept.value()), "pendingorld!");

    // The old inode is detached; a fresh lookup reads the new change.
    auto refused = ll.write(file, 0, bytes_of("late"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(fmt::format("{}", refused.error()),
              fmt::format("inode {} is stale (detached)", file.ino()));
    auto [again, attr] = must_lookup(ll, repo, "a.txt");
    EXPECT_EQ(text(ll.read(again, 0, 0).value()), c.content_after);

    // The next write goes into the change switched to, without another fork.
    const std::uint64_t creates = fake_->control().call_count("CreateChange");
    ASSERT_TRUE(ll.write(again, 0, bytes_of("next")).ok());
    ASSERT_TRUE(ll.write_log()->flush(again.ino()).ok());
    auto last = fake_->control().journal("SnapshotChange");
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].object, fmt::format("{}", switched.value()));
    EXPECT_EQ(fake_->control().call_count("CreateChange"), creates);
  }
}

// A mutation made while a switch waits on the service belongs to the change it was made in: the
// reset after the switch must not drop it unsent, nor may it land in the change switched to. It
// waits for the switch and is then refused as stale; were it acknowledged, its effect would have
// to be in the old change.
TEST_F(ChangesTest, AMutationMadeDuringASwitchIsNotLost) {
  struct Case {
    const char* what;
    const char* path;  // the inode the mutation goes through
    std::function<Result<void, InodeError>(const KivoLL&, const InodeHandle&)> run;
    const char* check_path;  // what the old change holds when the mutation was acknowledged
    const char* expected;
  };
  const Case cases[] = {
      {"write", "acme/demo/a.txt",
       [](const KivoLL& ll, const InodeHandle& h) -> Result<void, InodeError> {
         KIVO_TRY(ll.write(h, 0, bytes_of("late!")));
         return {};
       },
       "acme/demo/a.txt", "late! world!"},
      {"truncate", "acme/demo/a.txt",
       [](const KivoLL& ll, const InodeHandle& h) { return ll.truncate(h, 3); }, "acme/demo/a.txt",
       "ear"},
      {"create", "acme/demo/sub",
       [](const KivoLL& ll, const InodeHandle& h) -> Result<void, InodeError> {
         KIVO_TRY(ll.create(h, "new.txt", 0644));
         return {};
       },
       "acme/demo/sub/new.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivoLL ll = make_ll();
    InodeHandle through = walk(ll, c.path);
    // The file's log entry is loaded and the writable change forked before the switch starts.
    InodeHandle a = walk(ll, "acme/demo/a.txt");
    ASSERT_TRUE(ll.write(a, 0, bytes_of("early")).ok());
    ASSERT_TRUE(ll.write_log()->flush(a.ino()).ok());
    const protocol::ChangeId before = ll.current_change("acme", "demo").value().first;
    fake_->control().script("CreateChange", fake::FaultAction::hang());
    auto switched = std::async(std::launch::async, [&] {
      return ll.new_change("acme", "demo", RepoTarget::bookmark("main"));
    });
    ASSERT_TRUE(fake_->control().wait_for_hanging("CreateChange", 1, std::chrono::seconds(60)));
    // Aside: it waits for the switch, which cannot end while the service hangs.
    auto mutated = std::async(std::launch::async, [&] { return c.run(ll, through); });
    // Until it waits for the switch, on the gate or on the repository's hold, or is done.
    const auto gate = ll_state(ll).repo_gates.of("acme", "demo");
    const auto hold = ll_data(ll).repo_state("acme", "demo").value().write_state;
    while (gate->waiting() == 0 && hold->waiting() == 0 &&
           mutated.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    fake_->control().release("CreateChange");
    fake_->control().clear_scripts();
    ASSERT_TRUE(switched.get().ok());
    const Result<void, InodeError> done = mutated.get();
    if (!done.ok()) {
      // Refused: nothing was acknowledged, so nothing can be lost.
      EXPECT_EQ(fmt::format("{}", done.error()),
                fmt::format("inode {} is stale (detached)", through.ino()));
      continue;
    }
    ASSERT_EQ(ll.write_log()->flush_all_dirty(), 0u);
    data::FsConfig cfg = config();
    cfg.orgs[0].repos.push_back(data::RepoConfig{"demo", RepoTarget::change(before)});
    KivoLL old = make_ll(std::move(cfg));
    auto kept = old.read(walk(old, c.check_path), 0, 0);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(text(kept.value()), c.expected);
  }
}

// Writers on several files race switches back and forth. Each writer puts its sequence number at
// the start of its file; whatever it was told was written must be in the change that was followed
// when it looked the file up (or be overwritten there by a later write of its own).
TEST_F(ChangesTest, AcknowledgedWritesSurviveSwitchesBackAndForth) {
  data::FsConfig cfg = config();
  // A live sweeper too, so flushes of its own race the switches' flushes.
  cfg.wal_sweep_interval = std::chrono::milliseconds(2);
  cfg.wal_flush_idle = std::chrono::milliseconds(1);
  KivoLL ll = make_ll(std::move(cfg));
  const InodeHandle repo = walk(ll, "acme/demo");
  // Writes go into a change of this instance's own from the start, never into a fork of main.
  auto first = ll.new_change("acme", "demo", RepoTarget::bookmark("main"));
  ASSERT_TRUE(first.ok()) << fmt::format("{}", first.error());

  const std::vector<std::string> files = {"a.txt", "run.sh", "sub/b.txt", "sub/deep/c.txt"};
  constexpr std::size_t kWidth = 12;
  using Acked = std::map<protocol::ChangeId, std::uint64_t>;  // change -> highest acknowledged
  std::vector<Acked> acked(files.size());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> acked_writes{0};

  auto writer = [&](std::size_t which) {
    std::vector<InodeHandle> path;  // the directories on the way stay held, as a path layer's do
    std::optional<protocol::ChangeId> in;
    for (std::uint64_t seq = 1; !stop.load(); ++seq) {
      if (!in) {
        path.clear();
        const InodeHandle* cur = &repo;
        std::string_view rest = files[which];
        bool found = true;
        while (found && !rest.empty()) {
          const std::size_t slash = rest.find('/');
          auto next = ll.lookup(*cur, rest.substr(0, slash));
          found = next.ok();
          if (found) {
            path.push_back(std::move(next.value().first));
            cur = &path.back();
          }
          rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        if (!found) continue;  // a directory went stale under the walk: walk again
        // Read after the lookup: a switch in between leaves the handle stale, so an acknowledged
        // write through it went into this change.
        in = ll.current_change("acme", "demo").value().first;
      }
      const std::string bytes = fmt::format("{:0{}}", seq, kWidth);
      auto written = ll.write(path.back(), 0, bytes_of(bytes));
      if (written.ok()) {
        acked[which][*in] = seq;
        ++acked_writes;
      } else if (std::holds_alternative<InodeError::Stale>(written.error().v)) {
        in.reset();
      } else {
        ADD_FAILURE() << files[which] << ": " << fmt::format("{}", written.error());
        return;
      }
    }
  };
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < files.size(); ++i) writers.emplace_back(writer, i);

  std::vector<protocol::ChangeId> made = {first.value()};
  for (int round = 0; round < 8; ++round) {
    // Each switch waits for a write acknowledged since the last one: a write waits for a switch
    // in progress and is then refused as stale, so back-to-back switches on a loaded machine could
    // otherwise refuse every write of the run.
    const std::uint64_t before = acked_writes.load();
    for (int i = 0; i < 60000 && acked_writes.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto next = round % 2 == 0
                    ? ll.new_change("acme", "demo", RepoTarget::bookmark("main"))
                    : ll.edit_change("acme", "demo", RepoTarget::change(made[round / 2]));
    ASSERT_TRUE(next.ok()) << fmt::format("{}", next.error());
    if (round % 2 == 0) made.push_back(next.value());
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(ll.write_log()->flush_all_dirty(), 0u);

  std::size_t checked = 0;
  for (const protocol::ChangeId& change : made) {
    data::FsConfig at = config();
    at.orgs[0].repos.push_back(data::RepoConfig{"demo", RepoTarget::change(change)});
    KivoLL fresh = make_ll(std::move(at));
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto it = acked[i].find(change);
      if (it == acked[i].end()) continue;
      auto content = fresh.read(walk(fresh, "acme/demo/" + files[i]), 0, 0);
      ASSERT_TRUE(content.ok()) << files[i];
      const std::string head = text(content.value()).substr(0, kWidth);
      const bool written =
          head.size() == kWidth &&
          std::all_of(head.begin(), head.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      ASSERT_TRUE(written) << files[i] << " in " << fmt::format("{}", change) << ": " << head;
      EXPECT_GE(std::stoull(head), it->second) << files[i] << " in " << fmt::format("{}", change);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST_F(ChangesTest, AFailedFlushFailsTheSwitchAndSwitchesNothing) {
  const std::function<Result<protocol::ChangeId, InodeError>(const KivoLL&)> switches[] = {
      [](const KivoLL& ll) { return ll.new_change("acme", "demo", RepoTarget::bookmark("topic")); },
      [](const KivoLL& ll) {
        return ll.edit_change("acme", "demo", RepoTarget::bookmark("topic"));
      },
  };
  for (const auto& run : switches) {
    SCOPED_TRACE(&run == &switches[0] ? "new_change" : "edit_change");
    fake_->control().reset_counts();
    KivoLL ll = make_ll();
    InodeHandle file = walk(ll, "acme/demo/a.txt");
    ASSERT_TRUE(ll.write(file, 0, bytes_of("pending")).ok());
    fake_->control().script(
        "ApplyOps", fake::FaultAction::fail(fake::Code::kFailedPrecondition, "refused"), 100);
    auto switched = run(ll);
    fake_->control().clear_scripts();
    ASSERT_FALSE(switched.ok());
    EXPECT_THAT(fmt::format("{}", switched.error()), ::testing::HasSubstr("refused"));
    // Only the fork that the write asked for; the followed change is that fork, not topic's.
    EXPECT_EQ(fake_->control().call_count("CreateChange"), 1u);
    EXPECT_NE(ll.current_change("acme", "demo").value().first.bytes(), bookmark("topic").change_id);
    EXPECT_FALSE(record(ll, file.ino())->is_stale());
    EXPECT_EQ(ll.write_log()->dirty_inodes(), std::vector<std::uint64_t>{file.ino()});
  }
}

// A write made while the repository follows a change goes into a fork of it; a switch that names
// the followed change goes to that fork, so the write is there after the switch whether it reached
// the service in the switch's own flush or earlier (as a sweep sends it).
TEST_F(ChangesTest, ASwitchNamingTheFollowedChangeGoesToItsForkHoweverEarlyTheForkWasMade) {
  for (const bool edit : {false, true}) {
    for (const bool flushed_before : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, write flushed {}", edit ? "edit_change" : "new_change",
                               flushed_before ? "before the switch" : "by the switch"));
      KivoLL ll = make_ll();
      const protocol::ChangeId followed = ll.current_change("acme", "demo").value().first;
      InodeHandle repo = walk(ll, "acme/demo");
      InodeHandle file = walk(ll, "acme/demo/a.txt");
      ASSERT_TRUE(ll.write(file, 0, bytes_of("mine!")).ok());
      if (flushed_before) {
        ASSERT_TRUE(ll.write_log()->flush(file.ino()).ok());
      }
      auto switched = edit ? ll.edit_change("acme", "demo", RepoTarget::change(followed))
                           : ll.new_change("acme", "demo", RepoTarget::change(followed));
      ASSERT_TRUE(switched.ok()) << fmt::format("{}", switched.error());
      EXPECT_NE(switched.value(), followed);
      auto [again, attr] = must_lookup(ll, repo, "a.txt");
      EXPECT_EQ(text(ll.read(again, 0, 0).value()), "mine! world!");
    }
  }
}

// The fork stands for the change it was made from only until the next switch: after it, a switch
// naming that change goes to the change itself, not to the one the repository follows by then.
TEST_F(ChangesTest, ASwitchForgetsWhichChangeTheForkWasMadeFrom) {
  const std::pair<const char*, std::function<Result<protocol::ChangeId, InodeError>(const KivoLL&)>>
      switches[] = {
          {"new_change",
           [](const KivoLL& ll) {
             return ll.new_change("acme", "demo", RepoTarget::bookmark("topic"));
           }},
          {"edit_change",
           [](const KivoLL& ll) {
             return ll.edit_change("acme", "demo", RepoTarget::bookmark("topic"));
           }},
      };
  for (const auto& [what, run] : switches) {
    SCOPED_TRACE(what);
    KivoLL ll = make_ll();
    const protocol::ChangeId followed = ll.current_change("acme", "demo").value().first;
    InodeHandle file = walk(ll, "acme/demo/a.txt");
    ASSERT_TRUE(ll.write(file, 0, bytes_of("mine!")).ok());
    ASSERT_TRUE(ll.write_log()->flush(file.ino()).ok());
    ASSERT_TRUE(run(ll).ok());
    auto back = ll.edit_change("acme", "demo", RepoTarget::change(followed));
    ASSERT_TRUE(back.ok()) << fmt::format("{}", back.error());
    EXPECT_EQ(back.value(), followed);
    EXPECT_EQ(ll.current_change("acme", "demo").value().first, followed);
    auto [again, attr] = must_lookup(ll, walk(ll, "acme/demo"), "a.txt");
    EXPECT_EQ(text(ll.read(again, 0, 0).value()), "hello world!");
  }
}

// Every switch counts, a fork of the followed change (its first mutation) does not: a flush that
// waited for the hold tells the two apart by this count.
TEST_F(ChangesTest, EverySwitchCountsAndAForkDoesNot) {
  KivoLL ll = make_ll();
  auto state = [&] { return ll_data(ll).repo_state("acme", "demo")->write_state->snapshot(); };
  const protocol::ChangeId main_change(bookmark("main").change_id);
  const protocol::ChangeId topic_change(bookmark("topic").change_id);
  struct Step {
    const char* name;
    std::function<bool()> run;  // whether the step succeeded
    std::uint64_t switches;
    bool writable;
    // The change followed afterwards: none when it is a new one (checked against the others).
    std::optional<protocol::ChangeId> change;
  };
  const Step steps[] = {
      {"open", [&] { return ll.current_change("acme", "demo").ok(); }, 0, false, main_change},
      {"first fork",
       [&] {
         InodeHandle a = walk(ll, "acme/demo/a.txt");
         return ll.write(a, 0, testing::bytes_of("x")).ok() && ll.write_log()->flush(a.ino()).ok();
       },
       0, true, std::nullopt},
      {"edit to another change",
       [&] { return ll.edit_change("acme", "demo", RepoTarget::bookmark("topic")).ok(); }, 1, true,
       topic_change},
      {"edit to the same change",
       [&] { return ll.edit_change("acme", "demo", RepoTarget::bookmark("topic")).ok(); }, 2, true,
       topic_change},
      {"newChange",
       [&] { return ll.new_change("acme", "demo", RepoTarget::bookmark("main")).ok(); }, 3, true,
       std::nullopt},
      {"failed edit",
       [&] { return !ll.edit_change("acme", "demo", RepoTarget::bookmark("nowhere")).ok(); }, 3,
       true, std::nullopt},
  };
  std::vector<protocol::ChangeId> seen;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.run());
    const data::WriteState now = state();
    EXPECT_EQ(now.switches, step.switches);
    EXPECT_EQ(now.writable, step.writable);
    if (step.change) {
      EXPECT_EQ(now.change_id, *step.change);
    } else if (std::string_view(step.name) == "failed edit") {
      EXPECT_EQ(now.change_id, seen.back());
    } else {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), now.change_id), 0) << "a new change";
      EXPECT_NE(now.change_id, main_change);
      EXPECT_NE(now.change_id, topic_change);
    }
    seen.push_back(now.change_id);
  }
}

TEST_F(ChangesTest, NewChangeOnAReadOnlyInstanceCreatesNothing) {
  data::FsConfig cfg = config();
  cfg.read_only = true;
  KivoLL ll = make_ll(std::move(cfg));
  auto refused = ll.new_change("acme", "demo", RepoTarget::bookmark("main"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(fmt::format("{}", refused.error()), "mount is read-only");
  EXPECT_EQ(fake_->control().call_count("CreateChange"), 0u);
}

}  // namespace
}  // namespace kivo::core
