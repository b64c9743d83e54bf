// The flushing release against the fake service: failures retried until the bounds, hopeless
// files given up at once, one batch and one snapshot per repository, repositories in parallel,
// and the report of what was given up.

#include "core/release_flush.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "core/core_fixture_test_util.h"
#include "core/flush_calls.h"
#include "core/kivo_ll_for_test.h"
#include "core/write_wal.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

using testing::CoreTest;
using ::testing::ElementsAre;
using testing::kNever;
using testing::kPatience;
using ::testing::Pair;
using testing::request_of;
using testing::text;
namespace trace = support::trace;

class ReleaseTest : public CoreTest {
 protected:
  // Only the release flushes.
  data::FsConfig quiet() const {
    data::FsConfig c = config();
    c.wal_sweep_interval = kNever;
    c.wal_flush_idle = kNever;
    c.wal_flush_max_age = kNever;
    return c;
  }
  // Fast retries; stall and cap long enough never to end a test that goes as it should.
  static ReleaseLimits fast() {
    ReleaseLimits l;
    l.retry_initial = std::chrono::milliseconds(1);
    l.retry_max = std::chrono::milliseconds(4);
    l.stall = kPatience;
    l.cap = kPatience;
    return l;
  }
  void write(const KivoLL& ll, std::string_view path, std::string_view data) {
    InodeHandle h = walk(ll, path);
    auto written = ll.write(h, 0, testing::bytes_of(data));
    ASSERT_TRUE(written.ok()) << text(written.error());
  }
  Abandoned release(KivoLL ll, ReleaseLimits limits) {
    held_.clear();
    auto done = release_flushing(std::move(ll), runtime_, limits).join();
    EXPECT_TRUE(done.ok());
    return done.ok() ? *done : Abandoned{};
  }
  // The content the last modification of `path` in `repo` sent, as the service's journal shows
  // it (protobuf JSON carries bytes in base64).
  std::string sent(const std::string& repo, const std::string& path) {
    const std::string id = *fake_->store().repo_id("acme", repo);
    auto calls = fake_->control().journal("ApplyOps");
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      const auto req = request_of(*it);
      if (req.value("repoId", req.value("repo_id", "")) != id) continue;
      for (const auto& op : req["ops"]) {
        const auto& m = op.contains("modifyFile") ? op["modifyFile"]
                                                  : op.value("modify_file", nlohmann::json());
        if (m.is_object() && m.value("path", "") == path) return m.value("content", "");
      }
    }
    return "<none>";
  }
  static std::string base64(std::string_view s) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
      std::uint32_t n = static_cast<std::uint8_t>(s[i]) << 16;
      if (i + 1 < s.size()) n |= static_cast<std::uint8_t>(s[i + 1]) << 8;
      if (i + 2 < s.size()) n |= static_cast<std::uint8_t>(s[i + 2]);
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += i + 1 < s.size() ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < s.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
  }
  fake::Control& control() { return fake_->control(); }

  support::Runtime runtime_{support::RuntimeOptions{2, 16}};
};

TEST_F(ReleaseTest, OneBatchAndOneSnapshotPerRepositoryAfterAFailureThatIsNotFinal) {
  KivoLL ll = make_ll(quiet());
  write(ll, "acme/demo/a.txt", "A");
  write(ll, "acme/demo/sub/b.txt", "B");
  write(ll, "acme/demo/sub/deep/c.txt", "C");
  write(ll, "acme/other/x.txt", "X");
  control().clear_journal();
  // Aborted is not retried by the client: the release retries it.
  control().script("ApplyOps", fake::FaultAction::fail(fake::Code::kAborted, "aborted"), 1);
  EXPECT_EQ(release(std::move(ll), fast()).total(), 0u);

  std::map<std::string, std::vector<std::size_t>> ops_per_call;
  for (const auto& e : control().journal("ApplyOps")) {
    ops_per_call[e.object].push_back(request_of(e)["ops"].size());
  }
  std::map<std::string, std::size_t> snapshots;
  for (const auto& e : control().journal("SnapshotChange")) ++snapshots[e.object];
  // One failed call (either repository's) and then one call per repository; one snapshot each.
  std::size_t calls = 0;
  for (const auto& [change, sizes] : ops_per_call) calls += sizes.size();
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(snapshots.size(), 2u);
  for (const auto& [change, n] : snapshots) EXPECT_EQ(n, 1u) << change;
  for (const auto& e : control().journal("SnapshotChange")) {
    const std::string message = request_of(e)["message"];
    EXPECT_TRUE(message == "write x.txt" || message.find("a.txt") != std::string::npos) << message;
  }
}

// Conflicted files written and sent together at release: the conflict table afterwards is the one
// the service holds for the change, without them.
TEST_F(ReleaseTest, FilesSentTogetherLeaveTheConflictTableAsTheServiceHasIt) {
  KivoLL ll = make_ll(quiet());
  const std::shared_ptr<data::KivoData> data = ll_state(ll).data;
  (void)walk(ll, "acme/demo/sub");
  ASSERT_TRUE(data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
  ASSERT_TRUE(data->conflict_table("acme", "demo")->contains("sub/b.txt"));
  write(ll, "acme/demo/sub/b.txt", "resolved");
  write(ll, "acme/demo/a.txt", "A");
  control().clear_journal();
  EXPECT_EQ(release(std::move(ll), fast()).total(), 0u);
  ASSERT_EQ(control().call_count("SnapshotChange"), 1u);  // sent in one batch

  auto keys = [](const data::ConflictTable& table) {
    std::set<std::string> out;
    for (const auto& [path, terms] : table) out.insert(path);
    return out;
  };
  const std::set<std::string> here = keys(*data->conflict_table("acme", "demo"));
  const protocol::ChangeId change =
      data->repo_state("acme", "demo").value().write_state->snapshot().change_id;
  ASSERT_TRUE(data->edit_change("acme", "demo", protocol::RepoTarget::change(change)).ok());
  EXPECT_EQ(here, keys(*data->conflict_table("acme", "demo")));
  EXPECT_FALSE(here.contains("sub/b.txt"));
}

TEST_F(ReleaseTest, RepositoriesAreFlushedSideBySide) {
  KivoLL ll = make_ll(quiet());
  write(ll, "acme/demo/a.txt", "A");
  write(ll, "acme/other/x.txt", "X");
  // Whichever repository comes first hangs; the other one still lands meanwhile.
  control().script("ApplyOps", fake::FaultAction::hang(), 1);
  held_.clear();
  auto done = release_flushing(std::move(ll), runtime_, fast());
  ASSERT_TRUE(control().wait_for_hanging("ApplyOps", 1, kPatience));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (control().call_count("SnapshotChange") < 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(control().call_count("SnapshotChange"), 1u);
  control().release("ApplyOps");
  auto released = std::move(done).join();
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->total(), 0u);
  EXPECT_EQ(control().call_count("SnapshotChange"), 2u);
}

// The cap strikes at once while a flush that is not the release's own (the sweeper's) is in
// flight: the release waits for it as for its own. If its call answers within the stall time the
// write lands and is not reported; if not, the report names it and the flush sends nothing more,
// so a write named as lost is never stored afterwards.
TEST_F(ReleaseTest, AFlushOfAnotherInFlightAtTheCapIsStoredOrReportedNotBoth) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds stall;
    // How long the call stays unanswered at most: a release that does not wait for it reports
    // well within that; one that does reports only once it is answered, or after the stall time.
    milliseconds hung;
    std::size_t lost;
  };
  const Case cases[] = {
      {"answered within the stall time", milliseconds(kPatience), milliseconds(1000), 0},
      {"hung past the stall time", milliseconds(300), milliseconds(kPatience), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoLL ll = make_ll(quiet());
    write(ll, "acme/demo/a.txt", "A");
    const std::uint64_t ino = walk(ll, "acme/demo/a.txt").ino();
    std::shared_ptr<WriteWal> wal = ll.write_log();
    control().reset_counts();
    control().script("ApplyOps", fake::FaultAction::hang(), 1);
    support::Result<void, WalError> swept = support::Result<void, WalError>();
    std::thread sweeper([&] { swept = wal->flush(ino); });
    ASSERT_TRUE(control().wait_for_hanging("ApplyOps", 1, kPatience));
    ReleaseLimits limits = fast();
    limits.cap = milliseconds(1);
    limits.stall = c.stall;
    held_.clear();
    auto done = release_flushing(std::move(ll), runtime_, limits);
    const auto until = std::chrono::steady_clock::now() + c.hung;
    while (!done.is_finished() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    control().release("ApplyOps");
    auto released = std::move(done).join();
    sweeper.join();
    ASSERT_TRUE(released.ok());
    EXPECT_EQ(released->total(), c.lost) << released->summary();
    // Stored (snapshotted) exactly when not reported.
    EXPECT_EQ(control().call_count("SnapshotChange"), 1u - c.lost);
    EXPECT_EQ(swept.ok(), c.lost == 0);
    control().clear_scripts();
  }
}

// Once the release has given up and waited its last stall time, it seals the log; a call that is
// out by then may still complete its flush, so the release goes on waiting, while flushes move,
// for those in flight, and reports only what was not stored. Here the sweeper's flush has one of
// its last calls out at the seal: the snapshot (after whose answer the flush still reads the
// snapshot's commit), or that read. Another flush keeps moving meanwhile, as a long one does: its
// changes go out until the seal, and its replies come in after.
TEST_F(ReleaseTest, ACallOutWhenTheReleaseSealsTheLogIsWaitedFor) {
  using std::chrono::milliseconds;
  for (const char* method : {"SnapshotChange", "GetCommit"}) {
    SCOPED_TRACE(method);
    KivoLL ll = make_ll(quiet());
    write(ll, "acme/demo/a.txt", "A");
    const std::uint64_t ino = walk(ll, "acme/demo/a.txt").ino();
    std::shared_ptr<WriteWal> wal = ll.write_log();
    // The change exists: the flush's calls are its modification, the snapshot and its commit's
    // read.
    ASSERT_TRUE(wal->flush(ino).ok());
    write(ll, "acme/demo/a.txt", "AA");
    control().reset_counts();
    control().script(method, fake::FaultAction::hang(), 1);
    support::Result<void, WalError> swept = support::Result<void, WalError>();
    std::thread sweeper([&] { swept = wal->flush(ino); });
    ASSERT_TRUE(control().wait_for_hanging(method, 1, kPatience));
    std::atomic<bool> sealed = false;
    std::atomic<bool> answered = false;
    std::thread other([&] {
      FlushCalls::Scope flight(wal->flush_calls());
      while (flight.may_send(true)) std::this_thread::sleep_for(milliseconds(5));
      sealed = true;
      while (!answered) {
        flight.advanced();
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    ReleaseLimits limits = fast();
    limits.cap = milliseconds(1);
    limits.stall = milliseconds(1000);
    held_.clear();
    auto done = release_flushing(std::move(ll), runtime_, limits);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!sealed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(sealed);
    control().release(method);
    sweeper.join();
    answered = true;
    other.join();
    auto released = std::move(done).join();
    ASSERT_TRUE(released.ok());
    EXPECT_TRUE(swept.ok()) << (swept.ok() ? "" : data::debug_string(swept.error()));
    EXPECT_EQ(released->total(), 0u) << released->summary();
    EXPECT_EQ(control().call_count("SnapshotChange"), 1u);
    EXPECT_EQ(sent("demo", "a.txt"), base64("AAllo world!"));
  }
}

TEST_F(ReleaseTest, AFileThatCanNeverLandIsGivenUpAtOnceAndTheOthersLand) {
  trace::ScopedCapture capture;
  KivoLL ll = make_ll(quiet());
  write(ll, "acme/demo/a.txt", "A");
  write(ll, "acme/demo/sub/b.txt", "B");
  write(ll, "acme/demo/sub/deep/c.txt", "C");
  // The instance's change exists; another client then removes b from it.
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.write_log()->flush(a.ino()).ok());
  ASSERT_TRUE(ll.write(a, 0, testing::bytes_of("AA")).ok());
  const protocol::ChangeId id =
      ll_data(ll).repo_state("acme", "demo")->write_state->snapshot().change_id;
  fake::ChangeKey key;
  std::copy(id.bytes().begin(), id.bytes().end(), key.begin());
  ASSERT_TRUE(fake_->store().apply_ops(*fake_->store().repo_id("acme", "demo"), key,
                                       {fake::DeletePathOp{"sub/b.txt", false}}));
  control().reset_counts();
  // Were it retried until the stall, this test would run for a minute and count many calls.
  const Abandoned lost = release(std::move(ll), fast());
  EXPECT_THAT(lost.by_repo, ElementsAre(Pair("acme/demo", 1u)));
  EXPECT_EQ(lost.summary(), "1 acknowledged writes not flushed: acme/demo (1)");
  EXPECT_THAT(lost.paths, ElementsAre("acme/demo/sub/b.txt"));
  // Two batches of three, then each file alone: b once.
  EXPECT_LE(control().call_count("ApplyOps"), 5u);
  EXPECT_EQ(sent("demo", "a.txt"), base64("AAllo world!"));
  EXPECT_EQ(sent("demo", "sub/deep/c.txt"), base64("Ccc"));
  auto reported = capture->find_event("write_wal: acknowledged writes not flushed at release");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->level, trace::Level::Error);
  EXPECT_EQ(reported->field_text("repos").value_or(""),
            "1 acknowledged writes not flushed: acme/demo (1)");
  EXPECT_EQ(reported->field_text("paths").value_or(""), "acme/demo/sub/b.txt");
}

// A snapshot whose tree does not hold the content sent (the service names the commit the change
// stood on before) stores nothing: the release sends the file again.
TEST_F(ReleaseTest, ASnapshotWithoutTheContentSentIsNoFlush) {
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.write(a, 0, testing::bytes_of("A")).ok());
  ASSERT_TRUE(ll.write_log()->flush(a.ino()).ok());
  ASSERT_TRUE(ll.write(a, 0, testing::bytes_of("AA")).ok());
  const protocol::CommitId before =
      ll_data(ll).repo_state("acme", "demo")->write_state->snapshot().commit;
  // SnapshotChangeResponse { commit_oid: before }
  const std::string oid(before.bytes().begin(), before.bytes().end());
  control().script("SnapshotChange",
                   fake::FaultAction::raw_reply(std::string("\x12\x16\x0a\x14") + oid));
  control().reset_counts();
  const Abandoned lost = release(std::move(ll), fast());
  EXPECT_EQ(lost.total(), 0u);
  EXPECT_EQ(control().call_count("ApplyOps"), 2u);
  EXPECT_EQ(control().call_count("SnapshotChange"), 2u);
  EXPECT_EQ(sent("demo", "a.txt"), base64("AAllo world!"));
}

// A service that keeps failing is retried until no flush has succeeded for the stall time; a hung
// call cannot hold the release past it either. A refused call's request having gone out is no
// progress once its flush has failed, however long the refusal took to come.
TEST_F(ReleaseTest, TheStallTimeEndsARelease) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    fake::FaultAction action;
    // Calls scripted; when they are used up, the files land.
    std::uint32_t scripted;
    milliseconds latency;
  };
  const Case cases[] = {
      {"refused", fake::FaultAction::fail(fake::Code::kPermissionDenied, "denied"), 1000,
       milliseconds(0)},
      // Every refusal comes long after its request, so a release that waits for each is still
      // refusing when the stall time is up; the refusals outlast it several times over.
      {"refused slowly", fake::FaultAction::fail(fake::Code::kPermissionDenied, "denied"), 12,
       milliseconds(100)},
      {"hung", fake::FaultAction::hang(), 1000, milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoLL ll = make_ll(quiet());
    write(ll, "acme/demo/a.txt", "A");
    write(ll, "acme/demo/sub/b.txt", "B");
    control().reset_counts();
    control().script("ApplyOps", c.action, c.scripted);
    control().set_latency(c.latency);
    ReleaseLimits limits = fast();
    limits.stall = milliseconds(300);
    const Abandoned lost = release(std::move(ll), limits);
    control().set_latency(milliseconds(0));
    EXPECT_THAT(lost.by_repo, ElementsAre(Pair("acme/demo", 2u)));
    if (c.action.kind == fake::FaultAction::Kind::kFail) {
      // Retried, not tried once: the two files go in one call per try. How many tries fit in the
      // stall time depends on the machine's load.
      EXPECT_GT(control().call_count("ApplyOps"), 1u);
    }
    control().clear_scripts();
    control().release("ApplyOps");
  }
}

// The releases of several instances end in one report: losses of one repository add up.
TEST(AbandonedTest, MergedLossesAddUp) {
  Abandoned a;
  a.by_repo = {{"acme/demo", 2}, {"acme/other", 1}};
  a.paths = {"acme/demo/a.txt", "acme/demo/b.txt", "acme/other/x.txt"};
  Abandoned b;
  b.by_repo = {{"acme/demo", 1}};
  b.paths = {"acme/demo/a.txt"};
  a.merge(b);
  EXPECT_EQ(a.summary(), "4 acknowledged writes not flushed: acme/demo (3), acme/other (1)");
  EXPECT_EQ(a.path_list(), "acme/demo/a.txt, acme/demo/a.txt, acme/demo/b.txt, acme/other/x.txt");
}

// A slow service that answers every call is never given up: the stall limit counts from the last
// progress, not from the release's start, and a flush's calls are progress while it runs.
TEST_F(ReleaseTest, ASlowServiceThatKeepsAnsweringLandsEveryWrite) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // The size of each file written (more than any file held); more than a batch's bytes puts
    // it in an ApplyOps of its own.
    std::size_t bytes;
    // Batches refused first (after two, each file goes alone: one short flush after another).
    std::uint32_t refused;
    milliseconds latency;
  };
  const Case cases[] = {
      // One flush of four slow calls, far longer than the stall limit.
      {"one long flush", (1u << 20) + 1, 0, milliseconds(1000)},
      // Short flushes one after another, together far longer than the stall limit.
      {"many short flushes", 64, 2, milliseconds(375)},
  };
  const std::string paths[] = {"a.txt", "sub/b.txt", "sub/deep/c.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoLL ll = make_ll(quiet());
    std::vector<std::string> contents;
    for (const std::string& path : paths) {
      contents.push_back(std::string(c.bytes, static_cast<char>('k' + contents.size())));
      write(ll, "acme/demo/" + path, contents.back());
    }
    // The change exists already: only the release's own calls are slow.
    InodeHandle first = walk(ll, "acme/demo/a.txt");
    ASSERT_TRUE(ll.write_log()->flush(first.ino()).ok());
    write(ll, "acme/demo/a.txt", contents[0] = std::string(c.bytes, 'z'));
    control().clear_journal();
    control().script("ApplyOps", fake::FaultAction::fail(fake::Code::kAborted, "aborted"),
                     c.refused);
    control().set_latency(c.latency);
    ReleaseLimits limits = fast();
    // Each call alone stays well inside the limit, also on a loaded machine.
    limits.stall = milliseconds(2500);
    const Abandoned lost = release(std::move(ll), limits);
    control().set_latency(milliseconds(0));
    EXPECT_EQ(lost.total(), 0u) << lost.summary();
    for (std::size_t i = 0; i < std::size(paths); ++i) {
      EXPECT_EQ(sent("demo", paths[i]), base64(contents[i])) << paths[i];
    }
  }
}

}  // namespace
}  // namespace kivo::core
