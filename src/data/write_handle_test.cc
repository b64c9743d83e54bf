// WriteHandle against the fake service: one fork per repository, one operation and one snapshot
// per call, the WriteState it leaves, and the texts of its failures.

#include "data/write_handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "client/vcs_client.h"
#include "data/data_fixture_test_util.h"
#include "kivo/vcs/vcs.pb.h"

namespace kivo::data {
namespace {

using protocol::ChangeId;
using protocol::CommitId;
using protocol::TreeId;
using support::Result;
using testing::DataTest;
using testing::entry_named;
using ::testing::HasSubstr;

using testing::context_of;
using testing::text;

// The fake's journal keeps each request as JSON text; parse throws on anything else, which ends
// the test with an exception rather than a failed expectation.
nlohmann::json request_of(const fake::JournalEntry& entry) {
  return nlohmann::json::parse(entry.request);
}

// Copies the characters as bytes with no terminator, so "r1" gives two bytes.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

class WriteHandleTest : public DataTest {
 protected:
  // Each test starts from a freshly opened demo instance, so its WriteState follows a change that
  // is not yet writable and the first handle forks.
  void SetUp() override {
    DataTest::SetUp();
    data_ = open_demo();
  }

  // Takes the repository's upgradable hold through writeable and passes it into get_or_fork; an
  // error from writeable comes back unchanged. The handle keeps the hold until it is dropped, so a
  // test must drop it before asking for another handle on the same thread.
  Result<WriteHandle, DataError> handle() {
    auto access = data_->writeable("acme", "demo");
    if (!access.ok()) return support::err(std::move(access).error());
    return WriteHandle::get_or_fork(std::move(access->client), std::move(access->guard));
  }

  // A copy under a short shared hold on the lock RepoState shares, so it shows what the last
  // handle recorded.
  WriteState state() { return data_->repo_state("acme", "demo")->write_state->snapshot(); }

  std::shared_ptr<KivoData> data_;
};

// On a failed listing or read it records a failed expectation and returns the empty string, so an
// "" result means empty content only when no expectation failed.
std::string content_at(KivoData& data, const TreeId& root, std::string_view name) {
  auto listing = data.list_tree("acme", "demo", root);
  EXPECT_TRUE(listing.ok());
  if (!listing.ok()) return "";
  auto bytes = data.read_blob("acme", "demo", testing::blob_id(entry_named(*listing, name)), 0, 0);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST_F(WriteHandleTest, FirstOperationForksFromTheMountsCommitAndLaterOnesReuseTheChange) {
  const WriteState before = state();
  ASSERT_FALSE(before.writable);

  ChangeId forked;
  {
    auto first = handle();
    ASSERT_TRUE(first.ok()) << text(first.error());
    // Exactly one CreateChange, and its object is the commit the mount stood on before the fork.
    auto creates = control().journal("CreateChange");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].object, protocol::fmt_oid_hex(before.commit.bytes()));
    forked = first->change_id();
    EXPECT_NE(forked, before.change_id);
    // get_or_fork itself records the change as writable, before any operation is sent.
    EXPECT_TRUE(first->state().writable);

    auto tree = first->modify_file("a.txt", bytes_of("rewritten"));
    ASSERT_TRUE(tree.ok()) << text(tree.error());
    EXPECT_EQ(content_at(*data_, *tree, "a.txt"), "rewritten");
  }
  // The handle's scope has ended, so its hold is released and the shared hold here is granted.
  const WriteState after_first = state();
  EXPECT_TRUE(after_first.writable);
  EXPECT_EQ(after_first.change_id, forked);
  EXPECT_NE(after_first.commit, before.commit);
  // The fork of a first mutation is no switch, so switches stays at zero.
  EXPECT_EQ(after_first.switches, 0u);

  {
    auto second = handle();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->change_id(), forked);
    // No content is given, so the new file is empty, while the earlier rewrite of a.txt stays in
    // the tree because this handle writes into the same change.
    auto tree = second->create_file("new.txt", 0100755);
    ASSERT_TRUE(tree.ok()) << text(tree.error());
    EXPECT_EQ(content_at(*data_, *tree, "a.txt"), "rewritten");
    EXPECT_EQ(content_at(*data_, *tree, "new.txt"), "");
  }

  // One fork for both handles: the second found the followed change writable and sent nothing
  // before its operation.
  EXPECT_EQ(control().call_count("CreateChange"), 1u);
  const WriteState after_second = state();
  EXPECT_NE(after_second.commit, after_first.commit);
  // Every snapshot names the forked change, not the change the mount followed at creation.
  for (const auto& snap : control().journal("SnapshotChange")) {
    EXPECT_EQ(snap.object, fmt::format("{}", forked));
  }
}

TEST_F(WriteHandleTest, EachOperationSendsOneOpAndSnapshotsWithItsMessage) {
  struct Case {
    std::function<Result<TreeId, DataError>(WriteHandle&)> run;
    std::string op_field;  // the one member of the sent Op
    std::string message;
  };
  // The cases run in order on one repository, so move_path finds the n.txt made by the first case,
  // and the delete of sub/deep/c.txt comes before the directory delete below.
  const Case cases[] = {
      {[](WriteHandle& h) { return h.create_file("n.txt", 0100644); }, "create_file",
       "create n.txt"},
      {[](WriteHandle& h) { return h.modify_file("a.txt", bytes_of("x")); }, "modify_file",
       "write a.txt"},
      {[](WriteHandle& h) { return h.set_mode("a.txt", 0100755); }, "set_mode", "chmod a.txt"},
      {[](WriteHandle& h) { return h.set_symlink("ln", "a.txt"); }, "set_symlink", "symlink ln"},
      {[](WriteHandle& h) { return h.move_path("n.txt", "sub/m.txt"); }, "move_path",
       "rename n.txt -> sub/m.txt"},
      {[](WriteHandle& h) { return h.delete_path("sub/deep/c.txt"); }, "delete_path",
       "unlink sub/deep/c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Clearing the journal per case makes the counts of one below cover this case only.
    control().clear_journal();
    auto h = handle();
    ASSERT_TRUE(h.ok());
    auto tree = c.run(*h);
    ASSERT_TRUE(tree.ok()) << text(tree.error());
    auto applies = control().journal("ApplyOps");
    ASSERT_EQ(applies.size(), 1u);
    const nlohmann::json ops = request_of(applies[0])["ops"];
    ASSERT_EQ(ops.size(), 1u);
    // The Op is checked by the one field it carries, named after the operation kind.
    EXPECT_TRUE(ops[0].contains(c.op_field)) << ops.dump();
    auto snaps = control().journal("SnapshotChange");
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(request_of(snaps[0])["message"], c.message);
    // The returned tree is the snapshot commit's.
    EXPECT_EQ(*data_->resolve_root_tree("acme", "demo"), *tree);
  }
  // A removed directory is a non-recursive delete, named like a file.
  control().clear_journal();
  auto h = handle();
  ASSERT_TRUE(h.ok());
  // A non-recursive delete succeeds only on an empty directory, so this relies on the earlier case
  // having removed sub/deep/c.txt.
  ASSERT_TRUE(h->delete_path("sub/deep").ok());
  const nlohmann::json del = request_of(control().journal("ApplyOps").at(0))["ops"][0];
  // An absent recursive field reads as false, so both leaving it out and sending false pass.
  EXPECT_FALSE(del["delete_path"].value("recursive", false)) << del.dump();
  EXPECT_EQ(request_of(control().journal("SnapshotChange").at(0))["message"], "unlink sub/deep");
}

TEST_F(WriteHandleTest, AFailedOperationIsNotSnapshottedAndTheNextWritesIntoTheSameChange) {
  ChangeId forked;
  {
    auto h = handle();
    ASSERT_TRUE(h.ok());
    forked = h->change_id();
    // The later modify_file succeeds, so this fault takes only the next ApplyOps.
    control().script("ApplyOps", fake::FaultAction::fail(fake::Code::kNotFound, "no such path"));
    auto moved = h->move_path("nope", "elsewhere");
    ASSERT_FALSE(moved.ok());
    ASSERT_NE(context_of(moved.error()), nullptr) << text(moved.error());
    EXPECT_EQ(context_of(moved.error())->op, "move_path");
    // A move's resource is "from -> to", and the error text puts the op before it: "move_path on
    // nope -> elsewhere: ".
    EXPECT_EQ(context_of(moved.error())->resource, "nope -> elsewhere");
    EXPECT_THAT(text(moved.error()), HasSubstr("move_path on nope -> elsewhere: "));
  }
  // A failed operation is never snapshotted, so SnapshotChange was never sent.
  EXPECT_EQ(control().call_count("SnapshotChange"), 0u);
  auto h = handle();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->change_id(), forked);
  EXPECT_TRUE(h->modify_file("a.txt", bytes_of("y")).ok());
  EXPECT_EQ(control().call_count("CreateChange"), 1u);
}

TEST_F(WriteHandleTest, ConcurrentFirstMutationsForkOnce) {
  // Six threads race for the first mutation; the upgradable hold lets one in at a time, so the
  // first forks and the other five find the change writable.
  constexpr int kWriters = 6;
  std::vector<std::future<Result<TreeId, DataError>>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [this, i]() -> Result<TreeId, DataError> {
      // A handle that fails ends the writer with its error, which the loop below reports.
      auto h = KIVO_TRY(handle());
      return h.create_file(fmt::format("f{}.txt", i), 0100644);
    }));
  }
  for (auto& w : writers) {
    auto tree = w.get();
    EXPECT_TRUE(tree.ok()) << text(tree.error());
  }
  EXPECT_EQ(control().call_count("CreateChange"), 1u);
  // One snapshot per writer: each create_file sends its own operation and snapshot.
  EXPECT_EQ(control().call_count("SnapshotChange"), static_cast<std::uint64_t>(kWriters));
}

TEST_F(WriteHandleTest, EverySnapshotCarriesTheOpIdItsOwnOperationLeft) {
  // Writers on several files of one repository: the journal must show operation, snapshot,
  // operation, snapshot, ..., each snapshot with the id the operation before it sent on to the
  // next operation (the id its reply left).
  static constexpr const char* kFiles[] = {"a.txt", "empty.txt", "sub/b.txt", "sub/deep/c.txt"};
  // Four writers times three rounds make 12 operations, hence the 24 journalled calls checked
  // below.
  constexpr int kWriters = 4;
  constexpr int kRounds = 3;
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [this, i] {
      bool ok = true;
      for (int r = 0; r < kRounds; ++r) {
        auto h = handle();
        // Each round takes and drops its own handle, so writers interleave between rounds but
        // never between an operation and its snapshot.
        ok = ok && h.ok() && h->modify_file(kFiles[i], bytes_of(fmt::format("r{}", r))).ok();
      }
      return ok;
    }));
  }
  for (auto& w : writers) EXPECT_TRUE(w.get());

  std::vector<std::pair<std::string, std::string>> calls;  // method, last_op_id
  for (const auto& e : control().journal()) {
    if (e.method == "ApplyOps" || e.method == "SnapshotChange") {
      // A request without last_op_id counts as "0", so an id missing on both sides still compares
      // equal.
      calls.emplace_back(e.method, request_of(e).value("last_op_id", std::string("0")));
    }
  }
  ASSERT_EQ(calls.size(), 2u * kWriters * kRounds);
  // The calls must alternate ApplyOps then SnapshotChange; another writer's ApplyOps between an
  // operation and its snapshot would shift every later pair.
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].first, "ApplyOps");
    EXPECT_EQ(calls[i + 1].first, "SnapshotChange");
    // Each snapshot's id equals the one the next operation sends, which holds only if nothing
    // moved last_op_id between them.
    if (i + 2 < calls.size()) {
      EXPECT_EQ(calls[i + 1].second, calls[i + 2].second) << i;
    }
  }
}

TEST_F(WriteHandleTest, ForkFallsBackToCurrentCommitOidAndWithoutAnyCommitFailsAndForksAgain) {
  // Without the embedded commit the fork still succeeds and records a writable change.
  control().script("CreateChange", fake::FaultAction::drop_field("change.current_commit"));
  {
    auto h = handle();
    ASSERT_TRUE(h.ok()) << text(h.error());
    EXPECT_TRUE(h->state().writable);
    EXPECT_EQ(h->state().commit, state().commit);
  }

  // A fresh instance follows a non-writable change again, so the next handle forks and meets the
  // scripted reply.
  auto fresh = open_demo();
  data_ = fresh;
  const WriteState before = state();
  // A change with an id and neither an embedded commit nor current_commit_oid.
  vcs::CreateChangeResponse bare;
  // An arbitrary 16-byte id and an op id, with neither commit field set.
  bare.mutable_change()->mutable_id()->set_value(std::string(16, '\x07'));
  bare.mutable_change()->set_last_op_id(42);
  control().script("CreateChange", fake::FaultAction::raw_reply(bare.SerializeAsString()));
  auto failed = handle();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(text(failed.error()),
              HasSubstr("internal kivo bug: missing field in server response (at "));
  // The failed fork left the WriteState as it was: not writable, same change and commit.
  const WriteState after = state();
  EXPECT_FALSE(after.writable);
  EXPECT_EQ(after.change_id, before.change_id);
  EXPECT_EQ(after.commit, before.commit);

  // The next handle forks successfully, so the raw reply answered only the failed fork.
  ASSERT_TRUE(handle().ok());
  EXPECT_EQ(control().call_count("CreateChange"), 2u);
}

TEST_F(WriteHandleTest, InternalFaultTexts) {
  // A default-constructed guard is empty; both entry points refuse it with the same internal
  // fault.
  auto empty = WriteHandle::get_or_fork(data_->repo_state("acme", "demo")->client, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(text(empty.error()), HasSubstr("internal kivo bug: guard missing (at "));
  auto empty_rev = WriteHandle::fork_from_rev(data_->repo_state("acme", "demo")->client, {},
                                              protocol::RepoTarget::bookmark("main"));
  ASSERT_FALSE(empty_rev.ok());
  EXPECT_THAT(text(empty_rev.error()), HasSubstr("internal kivo bug: guard missing (at "));

  // The reply carries the commit but no change id, so the fork fails on the missing id rather than
  // a missing commit.
  vcs::CreateChangeResponse no_id;
  const protocol::ObjectIdBytes commit = state().commit.bytes();
  no_id.mutable_change()->mutable_current_commit_oid()->set_value(
      std::string(commit.begin(), commit.end()));
  control().script("CreateChange", fake::FaultAction::raw_reply(no_id.SerializeAsString()));
  auto no_id_fork = handle();
  ASSERT_FALSE(no_id_fork.ok());
  EXPECT_THAT(text(no_id_fork.error()), HasSubstr("internal kivo bug: forked change has no id"));

  auto h = handle();
  ASSERT_TRUE(h.ok());
  // The snapshot reply lacks its commit, so no new commit can be recorded and the operation fails
  // after its ApplyOps was sent.
  control().script("SnapshotChange", fake::FaultAction::drop_field("commit_oid"));
  auto no_commit = h->modify_file("a.txt", bytes_of("1"));
  ASSERT_FALSE(no_commit.ok());
  EXPECT_THAT(text(no_commit.error()),
              HasSubstr("internal kivo bug: snapshot returned no commit OID"));

  // The handle stays usable after the failed snapshot; this is the commit the next snapshot
  // replaces.
  const CommitId before = h->state().commit;
  // The snapshot succeeds here and its commit is recorded; only the GetCommit for its root tree
  // loses the tree field.
  control().script("GetCommit", fake::FaultAction::drop_field("commit.tree_oid"));
  auto no_tree = h->modify_file("a.txt", bytes_of("2"));
  ASSERT_FALSE(no_tree.ok());
  EXPECT_THAT(text(no_tree.error()), HasSubstr("internal kivo bug: commit has no tree OID"));
  // The commit was recorded before its tree was asked for.
  EXPECT_NE(h->state().commit, before);
}

TEST_F(WriteHandleTest, ServiceFailuresCarryTheirContext) {
  const WriteState before = state();
  // The fork's error carries op create_from_commit and, as resource, the hex of the commit it
  // forks from.
  control().script("CreateChange", fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"));
  auto fork = handle();
  ASSERT_FALSE(fork.ok());
  ASSERT_NE(context_of(fork.error()), nullptr);
  EXPECT_EQ(context_of(fork.error())->op, "create_from_commit");
  EXPECT_EQ(context_of(fork.error())->resource, protocol::fmt_oid_hex(before.commit.bytes()));

  {
    // The failed fork above changed nothing, so this handle forks again.
    auto h = handle();
    ASSERT_TRUE(h.ok());
    control().script("SnapshotChange",
                     fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"));
    auto snap = h->modify_file("a.txt", bytes_of("1"));
    ASSERT_FALSE(snap.ok());
    ASSERT_NE(context_of(snap.error()), nullptr);
    EXPECT_EQ(context_of(snap.error())->op, "snapshot");
    // A snapshot's resource is the id of the change it snapshots.
    EXPECT_EQ(context_of(snap.error())->resource, fmt::format("{}", h->change_id()));

    control().script("GetCommit", fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"));
    auto commit = h->modify_file("a.txt", bytes_of("2"));
    ASSERT_FALSE(commit.ok());
    ASSERT_NE(context_of(commit.error()), nullptr);
    EXPECT_EQ(context_of(commit.error())->op, "get_commit");
    // The resource is the commit just recorded, since the snapshot's commit is written to the
    // WriteState before its tree is fetched.
    EXPECT_EQ(context_of(commit.error())->resource,
              protocol::fmt_oid_hex(h->state().commit.bytes()));
  }
  // The handle's block has ended; asking for the hold while still holding it on this thread would
  // wait forever, as holds are not reentrant.
  auto access = data_->writeable("acme", "demo");
  ASSERT_TRUE(access.ok());
  control().script("ResolveRef", fake::FaultAction::fail(fake::Code::kNotFound, "no"));
  auto rev = WriteHandle::fork_from_rev(std::move(access->client), std::move(access->guard),
                                        protocol::RepoTarget::bookmark("gone"));
  ASSERT_FALSE(rev.ok());
  ASSERT_NE(context_of(rev.error()), nullptr);
  EXPECT_EQ(context_of(rev.error())->op, "create_from_rev");
  // A failed ResolveRef is reported under create_from_rev, with the revision as the RepoTarget
  // formats it.
  EXPECT_EQ(context_of(rev.error())->resource, "Bookmark(\"gone\")");
}

TEST_F(WriteHandleTest, ForkFromRevIsFollowedWithoutAnotherFork) {
  ChangeId created;
  {
    auto access = data_->writeable("acme", "demo");
    ASSERT_TRUE(access.ok());
    // fork_from_rev creates the change, records it and releases the hold before returning, so the
    // block ends with no hold kept.
    auto forked = WriteHandle::fork_from_rev(std::move(access->client), std::move(access->guard),
                                             protocol::RepoTarget::bookmark("topic"));
    ASSERT_TRUE(forked.ok()) << text(forked.error());
    created = *forked;
  }
  const WriteState now = state();
  EXPECT_TRUE(now.writable);
  EXPECT_EQ(now.change_id, created);
  EXPECT_EQ(now.switches, 1u);  // a switch, unlike the fork of a first mutation
  EXPECT_EQ(*data_->resolve_root_tree("acme", "demo"), root_tree("work"));

  auto h = handle();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->change_id(), created);
  auto tree = h->modify_file("a.txt", bytes_of("on topic"));
  ASSERT_TRUE(tree.ok());
  // The only CreateChange is the one fork_from_rev sent; the handle reused its writable change.
  EXPECT_EQ(control().call_count("CreateChange"), 1u);
  EXPECT_EQ(control().journal("SnapshotChange").at(0).object, fmt::format("{}", created));
}

// A fork that waits on the service keeps other mutations out, but not the readers of the
// WriteState: the current-change queries answer, with the change as it was, meanwhile.
TEST_F(WriteHandleTest, ReadersGoOnWhileAForkWaitsOnTheService) {
  struct Case {
    const char* what;
    const char* method;  // the service call it waits in
    std::function<bool(KivoData&)> run;
  };
  const Case cases[] = {
      {"the fork of a first mutation", "CreateChange",
       [](KivoData& data) {
         auto access = data.writeable("acme", "demo");
         return access.ok() &&
                WriteHandle::get_or_fork(std::move(access->client), std::move(access->guard)).ok();
       }},
      {"a new change from a revision", "ResolveRef",
       [](KivoData& data) {
         auto access = data.writeable("acme", "demo");
         return access.ok() &&
                WriteHandle::fork_from_rev(std::move(access->client), std::move(access->guard),
                                           protocol::RepoTarget::bookmark("topic"))
                    .ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens a fresh instance, so its run forks and the change id read before it is the
    // one readers must still see.
    data_ = open_demo();
    const WriteState before = state();
    // The call blocks in the fake until released, keeping the forking thread inside the upgradable
    // hold.
    control().script(c.method, fake::FaultAction::hang());
    auto forking = std::async(std::launch::async, [&] { return c.run(*data_); });
    // Waits until one such call hangs, so the read below starts while the fork keeps the
    // upgradable hold.
    ASSERT_TRUE(control().wait_for_hanging(c.method, 1, std::chrono::seconds(60)));

    // The shared hold of state() is granted beside the upgradable one; a fork that took the
    // exclusive hold while waiting would block this read until release.
    auto read = std::async(std::launch::async, [&] { return state(); });
    const bool answered = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Released before the assertion, so a failure does not leave the forking thread hanging, whose
    // std::async future would block in its destructor.
    control().release(c.method);
    ASSERT_TRUE(answered) << "the query waited for the service";
    // The reader sees the change as it was; the forked change is written only under the exclusive
    // hold after the reply.
    EXPECT_EQ(read.get().change_id, before.change_id);
    EXPECT_TRUE(forking.get());
    EXPECT_NE(state().change_id, before.change_id);
  }
}

// Operations of every kind queued on one repository behind an operation, each on its own thread.
class QueuedOperationsTest : public WriteHandleTest {
 protected:
  using Clock = std::chrono::steady_clock;

  // The client's bounds, shortened: one attempt stalls for `stall`, a call retries for `limit`.
  void bound_calls(Clock::duration stall, Clock::duration limit) {
    // The client is the one in RepoState; these tests rely on writeable handing this same client
    // to the handles.
    auto client = data_->repo_state("acme", "demo")->client;
    client->grpc.stall_limit = stall;
    client->retry.max_elapsed_time = limit;
  }

  // Starts the operations, one per kind (twice over), and returns once all of them wait for the
  // repository's hold; each yields its result and when it ended.
  struct Ended {
    Result<TreeId, DataError> tree;
    Clock::time_point at;
  };
  // The caller must already keep the repository's hold, as `first` does; otherwise the operations
  // would run instead of waiting and waiting() might never reach eight.
  std::vector<std::future<Ended>> queue_mixed() {
    using Op = std::function<Result<TreeId, DataError>(WriteHandle&)>;
    const std::vector<Op> ops{
        [](WriteHandle& h) { return h.create_file("new0.txt", 0100644, bytes_of("n")); },
        [](WriteHandle& h) { return h.modify_file("a.txt", bytes_of("m")); },
        [](WriteHandle& h) { return h.move_path("empty.txt", "moved.txt"); },
        [](WriteHandle& h) { return h.delete_path("sub/b.txt"); },
        [](WriteHandle& h) { return h.set_symlink("link", "a.txt"); },
        [](WriteHandle& h) { return h.set_mode("sub/deep/c.txt", 0100755); },
        [](WriteHandle& h) { return h.create_file("new6.txt", 0100644); },
        [](WriteHandle& h) { return h.modify_file("sub/deep/c.txt", bytes_of("c")); },
    };
    std::vector<std::future<Ended>> queued;
    for (const Op& op : ops) {
      queued.push_back(std::async(std::launch::async, [this, op] {
        // Invoked at once so KIVO_TRY's early return leaves only this lambda and the end time is
        // recorded for failures too.
        auto tree = [&]() -> Result<TreeId, DataError> {
          auto h = KIVO_TRY(handle());
          return op(h);
        }();
        return Ended{std::move(tree), Clock::now()};
      }));
    }
    // Spins until all eight wait for the hold, so each asked_at, the start of its budget, comes
    // before the stalled call below.
    auto lock = data_->repo_state("acme", "demo")->write_state;
    while (lock->waiting() < ops.size()) std::this_thread::yield();
    return queued;
  }
};

// Behind an operation that fails on a stalled service, the queued operations, of every kind, end
// with it: their budgets, counted from asking for the hold, ran out while they waited, so none
// waits a stall of its own (the last of them would have waited one per operation ahead of it).
TEST_F(QueuedOperationsTest, OperationsQueuedBehindAStalledCallEndWithIt) {
  constexpr auto kStall = std::chrono::seconds(1);
  // One second of stall per attempt and one second of retries, so the first operation fails after
  // about a second.
  bound_calls(kStall, std::chrono::seconds(1));
  std::optional<WriteHandle> first;
  {
    auto h = handle();  // forks now, so the queued ones find the change writable
    ASSERT_TRUE(h.ok()) << text(h.error());
    first.emplace(std::move(h).value());
  }
  auto queued = queue_mixed();
  // ApplyOps hangs, so the first's attempts stall until its budget runs out.
  control().script("ApplyOps", fake::FaultAction::hang(), 1000);
  const auto failed = first->modify_file("a.txt", bytes_of("stalled"));
  ASSERT_FALSE(failed.ok());
  const Clock::time_point first_end = Clock::now();
  // Counted while the hold is still kept: any ApplyOps after this would be a queued operation's.
  const std::uint64_t attempts = control().call_count("ApplyOps");
  // Dropping the handle releases the hold; each queued operation then finds its budget, counted
  // from asking for the hold, already spent.
  first.reset();
  for (auto& q : queued) q.wait();
  // Scripts are cleared and hanging calls released only after every queued operation ended, so
  // none could have been answered.
  control().clear_scripts();
  control().release();

  Clock::time_point last_end = first_end;
  for (auto& q : queued) {
    Ended ended = q.get();
    last_end = std::max(last_end, ended.at);
    ASSERT_FALSE(ended.tree.ok());
    EXPECT_THAT(text(ended.tree.error()), HasSubstr("not sent: the service had made no progress"));
  }
  // Each queued operation making an attempt would take a stall apiece; a loaded machine may add
  // some time, never several stalls.
  EXPECT_LT(last_end - first_end, kStall + std::chrono::seconds(2));
  EXPECT_EQ(control().call_count("ApplyOps"), attempts) << "a queued operation made an attempt";
}

// Behind operations that a working but slow service answers, every queued operation lands, though
// the queue takes several times the retry limit: waiting behind answered calls is no stall.
TEST_F(QueuedOperationsTest, OperationsQueuedBehindSlowAnswersAllLand) {
  // The 20 s stall never triggers; each call gets 300 ms of retries while every ApplyOps takes 150
  // ms, so eight queued operations wait well past one limit.
  bound_calls(std::chrono::seconds(20), std::chrono::milliseconds(300));
  control().script("ApplyOps", fake::FaultAction::delay_by(std::chrono::milliseconds(150)), 1000);
  std::optional<WriteHandle> first;
  {
    auto h = handle();
    ASSERT_TRUE(h.ok()) << text(h.error());
    first.emplace(std::move(h).value());
  }
  auto queued = queue_mixed();
  const Clock::time_point start = Clock::now();
  // Releasing the hold starts the queue; each operation waits behind those ahead yet succeeds,
  // since waiting behind answered calls does not spend its budget.
  first.reset();
  for (auto& q : queued) {
    Ended ended = q.get();
    EXPECT_TRUE(ended.tree.ok()) << text(ended.tree.error());
  }
  // Eight operations of at least 150 ms each take over 1.2 s; more than three limits, 900 ms,
  // shows the queue really outlasted the limit.
  EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(300) * 3) << "the queue was not slow";
}

TEST_F(WriteHandleTest, AReadOnlyInstanceIsRefusedBeforeAnyHandle) {
  auto ro = open_demo(AccessMode::ReadOnly);
  // A read-only instance refuses the hold itself, so no handle is ever made.
  auto access = ro->writeable("acme", "demo");
  ASSERT_FALSE(access.ok());
  EXPECT_EQ(text(access.error()), "mount is read-only");
}

}  // namespace
}  // namespace kivo::data
