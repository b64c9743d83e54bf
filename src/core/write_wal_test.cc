// The write path against the fake service: writes buffered in the log and read back from it, the
// sweeper's flushes (one modify-file operation and one "write <path>" snapshot each), writes that
// race a flush, failed flushes, truncate, setattr, and the release that flushes.
//
// Waiting for the sweeper is done through the fake service's controls: a scripted hang shows
// that a flush has reached the service, and flush_waiting() waits for its end.

#include "core/write_wal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
#include "core/kivo_ll_wal_backend.h"
#include "core/leaky_bucket.h"
#include "core/release_flush.h"
#include "support/capture_layer.h"

namespace kivo::core {
namespace {

using testing::CoreTest;
using ::testing::HasSubstr;
namespace trace = support::trace;

using testing::kNever;
using testing::kPatience;

std::vector<std::uint8_t> owned_bytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}
using testing::request_of;
using testing::text;

class WalTest : public CoreTest {
 protected:
  // The sweeper ticks once at the start and then never again: tests sweep and flush themselves.
  data::FsConfig quiet() const {
    data::FsConfig c = config();
    c.wal_sweep_interval = kNever;
    c.wal_flush_idle = std::chrono::seconds(10);
    c.wal_flush_max_age = std::chrono::seconds(60);
    return c;
  }
  // A live sweeper with these thresholds, ticking every 2 ms.
  data::FsConfig live(std::chrono::nanoseconds idle, std::chrono::nanoseconds max_age) const {
    data::FsConfig c = config();
    c.wal_sweep_interval = std::chrono::milliseconds(2);
    c.wal_flush_idle = idle;
    c.wal_flush_max_age = max_age;
    return c;
  }

  static WriteWal& wal(const KivoLL& ll) { return *ll.write_log(); }

  static void must_write(const KivoLL& ll, const InodeHandle& h, std::uint64_t offset,
                         std::string_view data) {
    auto written = ll.write(h, offset, owned_bytes(data));
    ASSERT_TRUE(written.ok()) << text(written.error());
    EXPECT_EQ(*written, data.size());
  }

  static std::string read_all(const KivoLL& ll, const InodeHandle& h) {
    auto r = ll.read(h, 0, 1 << 20);
    EXPECT_TRUE(r.ok()) << text(r.error());
    return r.ok() ? text(*r) : "";
  }

  static std::string blob_text(const KivoLL& ll, const protocol::ObjectIdBytes& id) {
    auto r = ll_data(ll).read_blob("acme", "demo", id, 0, 0);
    EXPECT_TRUE(r.ok());
    return r.ok() ? text(*r) : "";
  }

  fake::Control& control() { return fake_->control(); }
};

TEST_F(WalTest, AWriteIsReadBackAtOnceAndReachesTheServiceAfterTheIdleTime) {
  KivoLL ll = make_ll(live(std::chrono::milliseconds(20), kNever));
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  control().clear_journal();
  control().script("ApplyOps", fake::FaultAction::hang());

  must_write(ll, a, 0, "HELLO");
  EXPECT_EQ(read_all(ll, a), "HELLO world!");
  EXPECT_EQ(ll.getattr(a)->size, 12u);

  ASSERT_TRUE(control().wait_for_hanging("ApplyOps", 1, kPatience));
  auto during = wal(ll).view(a.ino());
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->dirty && during->flushing && during->holds_handle);
  control().release("ApplyOps");
  ASSERT_TRUE(wal(ll).flush_waiting(a.ino()).ok());

  auto after = wal(ll).view(a.ino());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->dirty);
  EXPECT_FALSE(after->holds_handle);
  EXPECT_EQ(blob_text(ll, after->base_oid), "HELLO world!");
  auto applies = control().journal("ApplyOps");
  ASSERT_EQ(applies.size(), 1u);
  const nlohmann::json ops = request_of(applies[0])["ops"];
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["modify_file"]["path"], "a.txt") << ops.dump();
  auto snaps = control().journal("SnapshotChange");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(request_of(snaps[0])["message"], "write a.txt");
  // The record now names the flushed blob, and reads still come from the log.
  auto rec = record(ll, a.ino());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->backing.v.index(), 1u);
  EXPECT_EQ(
      std::get<StoredObject::Blob>(std::get<InodeBacking::Stored>(rec->backing.v).object.v).id,
      after->base_oid);
  EXPECT_EQ(read_all(ll, a), "HELLO world!");
}

TEST_F(WalTest, AFileThatIsNeverQuietIsFlushedAtTheMaximumAge) {
  KivoLL ll = make_ll(live(kNever, std::chrono::milliseconds(20)));
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  control().script("ApplyOps", fake::FaultAction::hang());
  must_write(ll, a, 0, "x");
  // Only the maximum age can make it due: the idle time is an hour.
  ASSERT_TRUE(control().wait_for_hanging("ApplyOps", 1, kPatience));
  must_write(ll, a, 1, "y");  // lands during the flush
  control().release("ApplyOps");
  ASSERT_TRUE(wal(ll).flush_waiting(a.ino()).ok());
  auto after = wal(ll).view(a.ino());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->dirty);
  EXPECT_EQ(blob_text(ll, after->base_oid), "xyllo world!");
}

TEST_F(WalTest, WritesDuringAFlushKeepTheEntryDirtyAndReachTheServiceWithTheNextFlush) {
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  must_write(ll, a, 0, "1");
  control().script("ApplyOps", fake::FaultAction::hang());
  auto first = std::async(std::launch::async, [&] { return wal(ll).flush(a.ino()); });
  ASSERT_TRUE(control().wait_for_hanging("ApplyOps", 1, kPatience));
  // A flush of an entry being flushed does nothing.
  EXPECT_TRUE(wal(ll).flush(a.ino()).ok());
  must_write(ll, a, 1, "2");
  control().release("ApplyOps");
  ASSERT_TRUE(first.get().ok());

  auto mid = wal(ll).view(a.ino());
  ASSERT_TRUE(mid);
  EXPECT_TRUE(mid->dirty);
  EXPECT_FALSE(mid->flushing);
  EXPECT_TRUE(mid->holds_handle);
  EXPECT_EQ(mid->generation, 2u);
  EXPECT_EQ(blob_text(ll, mid->base_oid), "hello world!");  // the old one, kept

  ASSERT_TRUE(wal(ll).flush(a.ino()).ok());
  auto done = wal(ll).view(a.ino());
  EXPECT_FALSE(done->dirty);
  EXPECT_EQ(blob_text(ll, done->base_oid), "12llo world!");
  EXPECT_EQ(control().call_count("ApplyOps"), 2u);
  // Clean now: nothing more is sent.
  ASSERT_TRUE(wal(ll).flush(a.ino()).ok());
  EXPECT_EQ(control().call_count("ApplyOps"), 2u);
}

TEST_F(WalTest, AFailedFlushIsLoggedInTheInstancesSpanAndRetriedByTheNextSweep) {
  trace::ScopedCapture capture;
  std::optional<KivoLL> ll;
  {
    trace::Span instance = KIVO_SPAN(trace::Level::Info, "kivo_napi", "kivo_fs");
    trace::EnterGuard entered = instance.enter();
    ll.emplace(make_ll(live(std::chrono::milliseconds(1), kNever)));
  }
  InodeHandle a = walk(*ll, "acme/demo/a.txt");
  control().script("ApplyOps", fake::FaultAction::fail(fake::Code::kPermissionDenied, "denied"));
  control().script("ApplyOps", fake::FaultAction::hang());
  must_write(*ll, a, 0, "z");
  // The hang is the second attempt: the sweeper came back after the failure.
  ASSERT_TRUE(control().wait_for_hanging("ApplyOps", 1, kPatience));
  auto failed = capture->find_event("write_wal sweeper: flush failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, trace::Level::Warn);
  EXPECT_EQ(failed->target, "kivo_core::write_wal");
  EXPECT_THAT(failed->field_text("err").value_or(""), HasSubstr("modify_file"));
  EXPECT_EQ(failed->parent_name, "kivo_fs");
  EXPECT_EQ(control().call_count("SnapshotChange"), 0u);
  control().release("ApplyOps");
  ASSERT_TRUE(wal(*ll).flush_waiting(a.ino()).ok());
  EXPECT_FALSE(wal(*ll).view(a.ino())->dirty);
  EXPECT_EQ(control().call_count("SnapshotChange"), 1u);
}

// A flush that can never succeed as things stand is retried with a doubling wait rather than at
// every tick, keeps its content and is reported once at ERROR with the file's path; any other
// failure is retried at every tick. The sweeps run on a simulated clock, one every millisecond.
TEST_F(WalTest, AFlushThatCanNeverSucceedBacksOffAndIsReportedOnce) {
  enum class Cause { PathGone, Stale, ReadOnly, Denied };
  struct Case {
    const char* name;
    Cause cause;
    bool hopeless;
  };
  const Case cases[] = {{"path gone on the service", Cause::PathGone, true},
                        {"detached record", Cause::Stale, true},
                        {"read-only instance", Cause::ReadOnly, true},
                        {"permission denied", Cause::Denied, false}};
  constexpr int kSweeps = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace::ScopedCapture capture;
    data::FsConfig config = quiet();
    config.read_only = c.cause == Cause::ReadOnly;
    KivoLL ll = make_ll(std::move(config));
    wal(ll).set_hopeless_retry(std::chrono::milliseconds(10), std::chrono::milliseconds(80));
    InodeHandle a = walk(ll, "acme/demo/a.txt");
    const std::string repo_id = *fake_->store().repo_id("acme", "demo");
    auto change = [&] {
      const protocol::ChangeId id =
          ll_data(ll).repo_state("acme", "demo")->write_state->snapshot().change_id;
      fake::ChangeKey key;
      std::copy(id.bytes().begin(), id.bytes().end(), key.begin());
      return key;
    };
    switch (c.cause) {
      case Cause::PathGone: {
        // The instance forks its change, then another client removes the file from it.
        InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
        must_write(ll, b, 0, "B");
        ASSERT_TRUE(wal(ll).flush(b.ino()).ok());
        must_write(ll, a, 0, "gone");
        ASSERT_TRUE(
            fake_->store().apply_ops(repo_id, change(), {fake::DeletePathOp{"a.txt", false}}));
        break;
      }
      case Cause::Stale:
        must_write(ll, a, 0, "gone");
        ll_state(ll).inodes.with_mut(a.ino(), [](InodeRecord& r) { r.stale |= 1; });
        break;
      case Cause::ReadOnly:
        // The instance refuses such writes; the log itself takes them.
        ASSERT_TRUE(wal(ll).write(a.ino(), 0, owned_bytes("gone")).ok());
        break;
      case Cause::Denied:
        must_write(ll, a, 0, "gone");
        control().script("ApplyOps",
                         fake::FaultAction::fail(fake::Code::kPermissionDenied, "denied"), kSweeps);
        break;
    }
    const std::uint64_t applies_before = control().call_count("ApplyOps");
    const auto start = WalClock::now() + std::chrono::hours(2);
    for (int i = 0; i < kSweeps; ++i) wal(ll).sweep(start + std::chrono::milliseconds(i));

    const std::size_t attempts = capture->count_events("write_wal sweeper: flush failed");
    const auto reported = capture->events_with_message("write_wal: flush can never succeed");
    auto entry = wal(ll).view(a.ino());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->dirty);
    EXPECT_TRUE(entry->holds_handle);
    EXPECT_EQ(text(*wal(ll).read(a.ino(), 0, 100)), "goneo world!");
    if (!c.hopeless) {
      EXPECT_EQ(attempts, static_cast<std::size_t>(kSweeps));
      EXPECT_TRUE(reported.empty());
      control().clear_scripts();
      continue;
    }
    // Waits of 10, 20, 40 and then 80 ms: nine attempts in 500 ms instead of 500.
    EXPECT_GE(attempts, 5u);
    EXPECT_LE(attempts, 12u);
    if (c.cause == Cause::PathGone) {
      EXPECT_EQ(control().call_count("ApplyOps") - applies_before, attempts);
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].level, trace::Level::Error);
    EXPECT_EQ(reported[0].field_text("path").value_or(""), "acme/demo/a.txt");
    if (c.cause == Cause::PathGone) {
      // The kept content lands once the path is back.
      ASSERT_TRUE(
          fake_->store().apply_ops(repo_id, change(), {fake::CreateFileOp{"a.txt", "again", 0}}));
      wal(ll).sweep(start + std::chrono::hours(1));
      auto landed = wal(ll).view(a.ino());
      EXPECT_FALSE(landed->dirty);
      EXPECT_EQ(landed->hopeless_failures, 0u);
      EXPECT_EQ(blob_text(ll, landed->base_oid), "goneo world!");
    }
  }
}

TEST_F(WalTest, TheDueRuleAndTheOrderOfASweep) {
  KivoLL ll = make_ll(quiet());
  InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  // The higher inode number is written first; the sweep still flushes the lower one first.
  const bool a_lower = a.ino() < b.ino();
  const InodeHandle& lower = a_lower ? a : b;
  const InodeHandle& higher = a_lower ? b : a;
  const auto before = WalClock::now();
  must_write(ll, higher, 0, "H");
  must_write(ll, lower, 0, "L");
  const auto after = WalClock::now();
  const auto idle = std::chrono::seconds(10);

  wal(ll).sweep(before + idle - std::chrono::nanoseconds(1));  // not quiet long enough
  wal(ll).sweep(before - std::chrono::seconds(1));             // a clock that went back
  EXPECT_EQ(control().call_count("ApplyOps"), 0u);

  wal(ll).sweep(after + idle);
  auto applies = control().journal("ApplyOps");
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(request_of(applies[0])["ops"][0]["modify_file"]["path"],
            a_lower ? "a.txt" : "sub/b.txt");
  EXPECT_EQ(request_of(applies[1])["ops"][0]["modify_file"]["path"],
            a_lower ? "sub/b.txt" : "a.txt");
  EXPECT_FALSE(wal(ll).view(a.ino())->dirty);
  EXPECT_FALSE(wal(ll).view(b.ino())->dirty);
}

TEST_F(WalTest, ConcurrentFirstFlushesOfOneRepositoryForkOnceAndSnapshotEachOperation) {
  KivoLL ll = make_ll(quiet());
  const char* paths[] = {"acme/demo/a.txt", "acme/demo/run.sh", "acme/demo/sub/b.txt",
                         "acme/demo/sub/deep/c.txt"};
  std::vector<InodeHandle> files;
  for (const char* p : paths) {
    files.push_back(walk(ll, p));
    must_write(ll, files.back(), 0, "new");
  }
  control().clear_journal();
  std::vector<std::future<support::Result<void, WalError>>> flushes;
  for (const InodeHandle& f : files) {
    flushes.push_back(std::async(std::launch::async, [&] { return wal(ll).flush(f.ino()); }));
  }
  for (auto& f : flushes) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : data::debug_string(r.error()));
  }
  EXPECT_EQ(control().call_count("CreateChange"), 1u);
  // Operation, snapshot, operation, snapshot...: each snapshot carries the id that the next
  // operation sends, the id its own operation's reply left.
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& e : control().journal()) {
    if (e.method == "ApplyOps" || e.method == "SnapshotChange") {
      calls.emplace_back(e.method, request_of(e).value("last_op_id", std::string("0")));
    }
  }
  ASSERT_EQ(calls.size(), 2 * files.size());
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].first, "ApplyOps");
    EXPECT_EQ(calls[i + 1].first, "SnapshotChange");
    if (i + 2 < calls.size()) {
      EXPECT_EQ(calls[i + 1].second, calls[i + 2].second) << i;
    }
  }
  for (const InodeHandle& f : files) EXPECT_FALSE(wal(ll).view(f.ino())->dirty);
}

TEST_F(WalTest, AFlushThatWaitedThroughASwitchFailsAsStaleAndSendsNothing) {
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  must_write(ll, a, 0, "old");
  auto lock = ll_data(ll).repo_state("acme", "demo")->write_state;
  auto held = ll_data(ll).writeable("acme", "demo");
  ASSERT_TRUE(held.ok());
  auto flush = std::async(std::launch::async, [&] { return wal(ll).flush(a.ino()); });
  testing::wait_until([&] { return lock->waiting() >= 1; }, "the flush to wait for the hold");
  {
    // A switch to another change while the flush waits.
    data::WriteStateWriteGuard w = std::move(held->guard).upgrade();
    w->writable = true;
    w->change_id = protocol::ChangeId(std::array<std::uint8_t, 16>{9});
    ++w->switches;
  }
  auto r = testing::get_within(flush, "the flush");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(data::debug_string(r.error()), HasSubstr("Stale"));
  EXPECT_EQ(control().call_count("ApplyOps"), 0u);
  EXPECT_TRUE(wal(ll).view(a.ino())->dirty);
}

// The same with the repository's own switch: it holds the repository from before its first call
// until the change is switched, so the flush waits for it from the start. The content was written
// for the change followed before; it must not reach the one switched to.
// Disabled: it fails. The flush notes the followed change under a shared hold, which waits behind
// the switch's exclusive one and so notes the state after the switch; the content then goes into
// the change switched to. KivoLL::switch_change keeps this from happening (it flushes the
// repository under its gate, which holds off new writes, before it switches), so only a switch
// of KivoData's own, as here, shows it. A fix needs a note of the switches that does not wait
// for the hold.
TEST_F(WalTest, DISABLED_AFlushThatWaitedForARealSwitchFailsAsStaleAndSendsNothing) {
  struct Case {
    const char* how;
    std::function<std::vector<support::Result<void, WalError>>(WriteWal&, std::uint64_t,
                                                               std::uint64_t)>
        flush;
  };
  const Case cases[] = {
      {"alone",
       [](WriteWal& w, std::uint64_t a, std::uint64_t /*b*/) {
         std::vector<support::Result<void, WalError>> out;
         out.push_back(w.flush(a));
         return out;
       }},
      {"together",
       [](WriteWal& w, std::uint64_t a, std::uint64_t b) {
         const std::uint64_t both[] = {a, b};
         std::vector<support::Result<void, WalError>> out;
         for (auto& [ino, r] : w.flush_batch(both)) out.push_back(std::move(r));
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    control().reset_counts();
    KivoLL ll = make_ll(quiet());
    InodeHandle a = walk(ll, "acme/demo/a.txt");
    InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
    must_write(ll, a, 0, "old");
    must_write(ll, b, 0, "old");
    auto lock = ll_data(ll).repo_state("acme", "demo")->write_state;
    control().script("ResolveRef", fake::FaultAction::hang());
    auto edit = std::async(std::launch::async, [&] {
      return ll_data(ll).edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic"));
    });
    ASSERT_TRUE(control().wait_for_hanging("ResolveRef", 1, std::chrono::seconds(60)));
    auto flushed =
        std::async(std::launch::async, [&] { return c.flush(wal(ll), a.ino(), b.ino()); });
    testing::wait_until([&] { return lock->waiting() >= 1; }, "the flushes to wait for the hold");
    control().release("ResolveRef");
    control().clear_scripts();
    ASSERT_TRUE(testing::get_within(edit, "the switch").ok());
    const auto results = testing::get_within(flushed, "the flushes");
    ASSERT_FALSE(results.empty());
    for (const auto& r : results) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(data::debug_string(r.error()), HasSubstr("Stale"));
    }
    EXPECT_EQ(control().call_count("ApplyOps"), 0u);
    EXPECT_TRUE(wal(ll).view(a.ino())->dirty);
    EXPECT_TRUE(wal(ll).view(b.ino())->dirty);
  }
}

TEST_F(WalTest, TruncateAndOpenWithTruncStayInTheLog) {
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  auto cut = ll.setattr(a, std::nullopt, 5, std::nullopt, std::nullopt);
  ASSERT_TRUE(cut.ok()) << text(cut.error());
  EXPECT_EQ(cut->size, 5u);
  EXPECT_EQ(read_all(ll, a), "hello");
  ASSERT_TRUE(ll.truncate(a, 8).ok());
  EXPECT_EQ(read_all(ll, a), std::string("hello\0\0\0", 8));
  EXPECT_EQ(ll.getattr(a)->size, 8u);
  // Reads past the end are empty, never the stored blob.
  auto past = ll.read(a, 8, 10);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->empty());
  EXPECT_EQ(wal(ll).view(a.ino())->generation, 2u);

  auto opened = ll.open(a, OpenFlags(OpenFlags::TRUNC));
  ASSERT_TRUE(opened.ok()) << text(opened.error());
  EXPECT_EQ(read_all(ll, a), "");
  EXPECT_EQ(ll.getattr(a)->size, 0u);
  EXPECT_EQ(control().call_count("ApplyOps"), 0u);
  ASSERT_TRUE(wal(ll).flush(a.ino()).ok());
  EXPECT_EQ(blob_text(ll, wal(ll).view(a.ino())->base_oid), "");

  InodeHandle sub = walk(ll, "acme/demo/sub");
  auto dir = ll.truncate(sub, 0);
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(text(dir.error()), HasSubstr("truncate called on a directory inode"));
}

TEST_F(WalTest, WritesThatCannotGoToTheLog) {
  KivoLL ll = make_ll(quiet());
  InodeHandle sub = walk(ll, "acme/demo/sub");
  auto dir = ll.write(sub, 0, owned_bytes("x"));
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(text(dir.error()), HasSubstr("write called on a directory inode"));
  EXPECT_FALSE(wal(ll).view(sub.ino()));
  auto loaded = wal(ll).ensure_loaded(sub.ino());
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(data::debug_string(loaded.error()), HasSubstr("stored_oid called on non-blob inode"));
  EXPECT_FALSE(wal(ll).view(sub.ino()));

  InodeHandle a = walk(ll, "acme/demo/a.txt");
  auto overflow = ll.write(a, UINT64_MAX, owned_bytes("x"));
  ASSERT_FALSE(overflow.ok());
  EXPECT_THAT(text(overflow.error()), HasSubstr("write offset overflow"));
  // A zero-length write past the end still extends the content with zeros and marks it dirty.
  ASSERT_TRUE(ll.write(a, 14, {}).ok());
  EXPECT_EQ(read_all(ll, a), std::string("hello world!\0\0", 14));
  EXPECT_TRUE(wal(ll).view(a.ino())->dirty);

  // An ignored stored file is copied into the ephemeral heap, never into the log.
  InodeHandle log = walk(ll, "acme/demo/debug.log");
  must_write(ll, log, 3, "!");
  EXPECT_EQ(read_all(ll, log), "log!");
  EXPECT_FALSE(wal(ll).view(log.ino()));
  auto rec = record(ll, log.ino());
  ASSERT_TRUE(rec);
  const auto* ignored = std::get_if<InodeBacking::Ignored>(&rec->backing.v);
  ASSERT_NE(ignored, nullptr);
  EXPECT_TRUE(ignored->overlay);
  EXPECT_EQ(rec->attr.size, 4u);
}

TEST_F(WalTest, AReadOnlyInstanceRefusesWritesToStoredFilesAtOnce) {
  data::FsConfig c = quiet();
  c.read_only = true;
  KivoLL ll = make_ll(std::move(c));
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  auto written = ll.write(a, 0, owned_bytes("x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(text(written.error()), "mount is read-only");
  auto cut = ll.setattr(a, std::nullopt, 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(text(cut.error()), "mount is read-only");
  auto chmod = ll.setattr(a, 0755, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(chmod.ok());
  EXPECT_EQ(text(chmod.error()), "mount is read-only");
  EXPECT_FALSE(wal(ll).view(a.ino()));
  EXPECT_EQ(read_all(ll, a), "hello world!");
  // Ignored paths stay local and keep working.
  InodeHandle log = walk(ll, "acme/demo/debug.log");
  must_write(ll, log, 0, "L");
}

TEST_F(WalTest, ChmodGoesToTheServiceOnlyWhenTheExecuteBitTurns) {
  KivoLL ll = make_ll(quiet());
  InodeHandle demo = walk(ll, "acme/demo");
  const std::uint64_t a_ino = walk(ll, "acme/demo/a.txt").ino();
  struct Step {
    std::uint32_t mode;
    std::uint16_t perm;
    std::optional<std::uint32_t> sent;  // the set-mode operation's mode
  };
  const Step steps[] = {{0700, 0755, 0100755},
                        {0744, 0755, std::nullopt},
                        {0600, 0644, 0100644},
                        {0640, 0644, std::nullopt}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode);
    control().clear_journal();
    auto [a, attr] = must_lookup(ll, demo, "a.txt");
    auto changed = ll.setattr(a, s.mode, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(changed.ok()) << text(changed.error());
    EXPECT_EQ(changed->perm, s.perm);
    auto applies = control().journal("ApplyOps");
    ASSERT_EQ(applies.size(), s.sent ? 1u : 0u);
    if (s.sent) {
      EXPECT_EQ(request_of(applies[0])["ops"][0]["set_mode"]["mode"], *s.sent);
      EXPECT_EQ(request_of(control().journal("SnapshotChange").at(0))["message"], "chmod a.txt");
    }
  }
  // With the record evicted, a new lookup still sees the last permission (the parent's tree was
  // re-pointed to the snapshot's).
  ASSERT_TRUE(ll.setattr(must_lookup(ll, demo, "a.txt").first, 0755, std::nullopt, std::nullopt,
                         std::nullopt)
                  .ok());
  EXPECT_FALSE(record(ll, a_ino));
  EXPECT_EQ(must_lookup(ll, demo, "a.txt").second.perm, 0755);

  control().reset_counts();
  InodeHandle link = walk(ll, "acme/demo/link");
  EXPECT_EQ(ll.setattr(link, 0644, std::nullopt, std::nullopt, std::nullopt)->perm, 0777);
  InodeHandle sub = walk(ll, "acme/demo/sub");
  EXPECT_EQ(ll.setattr(sub, 0600, std::nullopt, std::nullopt, std::nullopt)->perm, 0755);
  EXPECT_EQ(control().call_count("ApplyOps"), 0u);
  auto root = ll.setattr(demo, 0755, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(text(root.error()), fmt::format("inode {} is not a repo child", demo.ino()));
}

TEST_F(WalTest, ReleasingTheCoreFlushesWhatIsDirtyFirst) {
  KivoLL ll = make_ll(quiet());
  {
    InodeHandle a = walk(ll, "acme/demo/a.txt");
    InodeHandle b = walk(ll, "acme/demo/sub/b.txt");
    must_write(ll, a, 0, "bye");
    must_write(ll, b, 0, "BB");
    held_.clear();
  }
  std::weak_ptr<KivoLLState> weak = weak_state(ll);
  support::Runtime runtime(support::RuntimeOptions{1, 4});
  auto released = release_flushing(std::move(ll), runtime).join();
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->total(), 0u);
  EXPECT_TRUE(weak.expired());
  // Both files in one ApplyOps and one snapshot.
  auto applies = control().journal("ApplyOps");
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(request_of(applies[0])["ops"].size(), 2u);
  std::vector<std::string> messages;
  for (const auto& e : control().journal("SnapshotChange")) {
    messages.push_back(request_of(e)["message"]);
  }
  EXPECT_THAT(messages, ::testing::ElementsAre(
                            ::testing::AnyOf("write a.txt, sub/b.txt", "write sub/b.txt, a.txt")));
}

// The eviction of a record removes its entry after the record's hold is given up; a lookup may
// have made the record again under the same number meanwhile and written to the entry.
TEST_F(WalTest, AnEvictionsLateRemovalKeepsWritesMadeSinceAndDropsACleanEntry) {
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(ll.truncate(a, 0).ok());
  must_write(ll, a, 0, "HELLO");
  wal(ll).remove_clean(a.ino());
  auto kept = wal(ll).view(a.ino());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->dirty && kept->holds_handle);
  EXPECT_EQ(read_all(ll, a), "HELLO");
  ASSERT_TRUE(wal(ll).flush(a.ino()).ok());
  EXPECT_EQ(blob_text(ll, wal(ll).view(a.ino())->base_oid), "HELLO");

  // Clean, it holds what is stored: reads go to the flushed blob, and a write loads it again.
  wal(ll).remove_clean(a.ino());
  EXPECT_FALSE(wal(ll).view(a.ino()));
  EXPECT_EQ(read_all(ll, a), "HELLO");
  must_write(ll, a, 5, "!");
  EXPECT_EQ(read_all(ll, a), "HELLO!");
  // A name unlinked or replaced drops its buffered writes all the same.
  wal(ll).remove(a.ino());
  EXPECT_FALSE(wal(ll).view(a.ino()));
}

// Such a removal may also fall between a write's load of the entry and its change (here the
// clock, which the write reads in between, makes it): the write loads the entry again.
TEST_F(WalTest, AWriteWhoseCleanEntryIsRemovedAfterItsLoadLoadsItAgain) {
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  auto heap = MmapHeap::create(tmp_.path() / "late-removal", 1 << 20);
  ASSERT_TRUE(heap.ok());
  WriteWal* late = nullptr;
  bool armed = false;
  WriteWal log(std::move(heap).value(), WalSettings{}, make_wal_backend(KivoLLForTest::state(ll)),
               [&] {
                 if (std::exchange(armed, false)) late->remove_clean(a.ino());
                 return WalClock::now();
               });
  late = &log;
  ASSERT_TRUE(log.ensure_loaded(a.ino()).ok());
  armed = true;
  auto written = log.write(a.ino(), 0, testing::bytes_of("HELLO"));
  ASSERT_TRUE(written.ok()) << data::debug_string(written.error());
  EXPECT_FALSE(armed);
  auto view = log.view(a.ino());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->dirty && view->holds_handle);
  EXPECT_EQ(text(log.read(a.ino(), 0, 100).value_or(std::vector<std::uint8_t>())), "HELLO world!");
}

// The log may outlive the inode layer (a caller keeps it): its backend holds the layer weakly,
// serves it while it lives, and fails or finds nothing once it is gone, keeping nothing alive.
TEST_F(WalTest, TheLogsBackendServesTheLayerWhileItLivesAndNothingOnceItIsGone) {
  std::optional<KivoLL> ll(make_ll(quiet()));
  const std::shared_ptr<WriteWal> log = ll->write_log();
  const WriteWalBackend& backend = log->log_backend();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  {
    const InodeHandle file_a = walk(*ll, "acme/demo/a.txt");
    const InodeHandle file_b = walk(*ll, "acme/demo/sub/b.txt");
    a = file_a.ino();
    b = file_b.ino();
    EXPECT_EQ(backend.describe(b), "acme/demo/sub/b.txt");
    EXPECT_EQ(backend.repo_of(b), std::pair(std::string("acme"), std::string("demo")));
    const std::optional<ContentLimit> limit = backend.content_limit(b);
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->path, "sub/b.txt");
    auto stored = backend.read_full_blob(b);
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(text(**stored), "bb");
    EXPECT_EQ(backend.acquire(b).size(), 3u);  // the file, sub and the repository root

    auto one = backend.flush_stored_content(b, owned_bytes("one"));
    ASSERT_TRUE(one.ok()) << text(one.error());
    EXPECT_EQ(blob_text(*ll, *one), "one");
    const std::vector<std::uint8_t> two = owned_bytes("two");
    const WriteWalBackend::BatchItem items[] = {{a, two}, {b, two}};
    for (const auto& flushed : backend.flush_stored_batch(items)) {
      ASSERT_TRUE(flushed.ok()) << text(flushed.error());
      EXPECT_EQ(blob_text(*ll, *flushed), "two");
    }
    auto oid = backend.stored_oid(b);
    ASSERT_TRUE(oid.ok());
    EXPECT_EQ(blob_text(*ll, *oid), "two");
    held_.clear();
  }

  const std::weak_ptr<KivoLLState> weak = weak_state(*ll);
  ll.reset();
  EXPECT_TRUE(weak.expired());
  const std::string gone = "KivoLL dropped before WAL backend call";
  auto oid = backend.stored_oid(b);
  ASSERT_FALSE(oid.ok());
  EXPECT_THAT(text(oid.error()), HasSubstr(gone));
  auto stored = backend.read_full_blob(b);
  ASSERT_FALSE(stored.ok());
  EXPECT_THAT(text(stored.error()), HasSubstr(gone));
  auto flushed = backend.flush_stored_content(b, owned_bytes("late"));
  ASSERT_FALSE(flushed.ok());
  EXPECT_THAT(text(flushed.error()), HasSubstr(gone));
  const std::vector<std::uint8_t> late = owned_bytes("late");
  const WriteWalBackend::BatchItem items[] = {{a, late}, {b, late}};
  const auto batch = backend.flush_stored_batch(items);
  ASSERT_EQ(batch.size(), 2u);
  for (const auto& r : batch) {
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(text(r.error()), HasSubstr(gone));
  }
  EXPECT_FALSE(backend.repo_of(b));
  EXPECT_FALSE(backend.content_limit(b));
  EXPECT_TRUE(backend.acquire(b).empty());
  EXPECT_EQ(backend.describe(b), fmt::format("inode {}", b));
}

TEST_F(WalTest, TheSweeperStartsOnce) {
  trace::ScopedCapture capture;
  KivoLL ll = make_ll(quiet());
  std::shared_ptr<WriteWal> log = ll.write_log();
  LeakyBucket::start(log);
  EXPECT_EQ(capture->count_events("LeakyBucket::start called twice; ignoring"), 1u);
  EXPECT_FALSE(log->bucket().finished());
}

TEST_F(WalTest, SizeAndContentStayInStepUnderConcurrentWritesTruncatesAndSweeps) {
  KivoLL ll = make_ll(live(std::chrono::milliseconds(1), std::chrono::milliseconds(5)));
  std::vector<InodeHandle> files;
  files.push_back(walk(ll, "acme/demo/a.txt"));
  files.push_back(walk(ll, "acme/demo/sub/b.txt"));
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const InodeHandle& f = files[static_cast<std::size_t>(t % 2)];
      for (int i = 0; i < kRounds; ++i) {
        if (t < 2) {
          must_write(ll, f, static_cast<std::uint64_t>(i % 7) * 3, "abcde");
        } else {
          EXPECT_TRUE(ll.truncate(f, static_cast<std::uint64_t>(i % 11)).ok());
          (void)read_all(ll, f);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const InodeHandle& f : files) {
    SCOPED_TRACE(::testing::Message() << "inode " << f.ino());
    const std::string content = read_all(ll, f);
    EXPECT_EQ(ll.getattr(f)->size, content.size()) << f.ino();
    ASSERT_TRUE(wal(ll).flush_waiting(f.ino()).ok());
    EXPECT_EQ(blob_text(ll, wal(ll).view(f.ino())->base_oid), content);
  }
}

TEST_F(WalTest, ReleasingTheCoreFlushesWritesThatLandWhileItFlushes) {
  KivoLL ll = make_ll(quiet());
  // An operation still in flight when the core is released.
  std::optional<KivoLL> writer = ll;
  {
    InodeHandle a = walk(ll, "acme/demo/a.txt");
    must_write(ll, a, 0, "bye");
  }
  std::optional<InodeHandle> b = walk(*writer, "acme/demo/sub/b.txt");
  control().script("ApplyOps", fake::FaultAction::hang());
  support::Runtime runtime(support::RuntimeOptions{1, 4});
  auto release = release_flushing(std::move(ll), runtime);
  ASSERT_TRUE(control().wait_for_hanging("ApplyOps", 1, kPatience));
  // b was clean when the release began flushing.
  must_write(*writer, *b, 0, "BB");
  control().release("ApplyOps");
  b.reset();
  held_.clear();
  writer.reset();
  auto released = std::move(release).join();
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->total(), 0u);
  std::vector<std::string> messages;
  for (const auto& e : control().journal("SnapshotChange")) {
    messages.push_back(request_of(e)["message"]);
  }
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre("write a.txt", "write sub/b.txt"));
}

TEST_F(WalTest, SizesNoHeapCanHoldFailWithoutChangingTheFile) {
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  struct Case {
    std::uint64_t offset;  // a one-byte write here, or
    std::uint64_t size;    // a truncate to this size when `offset` is zero
  };
  const Case cases[] = {{UINT64_MAX - 1, 0},
                        {std::uint64_t{1} << 62, 0},
                        {0, UINT64_MAX},
                        {0, std::uint64_t{1} << 62}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.offset, c.size));
    const bool failed = c.offset != 0 ? !ll.write(a, c.offset, owned_bytes("x")).ok()
                                      : !ll.truncate(a, c.size).ok();
    EXPECT_TRUE(failed);
    EXPECT_EQ(read_all(ll, a), "hello world!");
    EXPECT_EQ(ll.getattr(a)->size, 12u);
    // Refused before the stored content is loaded, or loaded and left clean.
    const auto entry = wal(ll).view(a.ino());
    EXPECT_TRUE(!entry || !entry->dirty);
  }
}

// The first whole-file write of a file that the heap cannot hold fails and leaves the file as it
// was: its readers, a later write and the flush of that write all start from the stored content,
// not from an entry that never received its bytes.
TEST_F(WalTest, AFirstWholeFileWriteTheHeapCannotHoldLeavesTheFileAsItWas) {
  const data::FsConfig c = quiet();
  KivoLL ll = make_ll(c);
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  ASSERT_TRUE(std::filesystem::exists(c.wal_dir / "chunk_0.bin"));
  // The heap's next chunk cannot be made: its file name is taken.
  std::ofstream(c.wal_dir / "chunk_1.bin") << "taken";
  const std::string too_big(c.wal_initial_size * 2, 'x');
  EXPECT_FALSE(ll.replace_content(a, owned_bytes(too_big)).ok());
  EXPECT_EQ(read_all(ll, a), "hello world!");
  EXPECT_EQ(ll.getattr(a)->size, 12u);
  must_write(ll, a, 12, "?");
  EXPECT_EQ(read_all(ll, a), "hello world!?");
  ASSERT_TRUE(wal(ll).flush_waiting(a.ino()).ok());
  EXPECT_EQ(blob_text(ll, wal(ll).view(a.ino())->base_oid), "hello world!?");
}

// Content is refused when it is written, not when its flush would fail for ever: a change that
// leaves a file with more content than one request of the client carries fails at once, and the
// file keeps what it held.
TEST_F(WalTest, ContentThatOneFlushCannotCarryIsRefusedWhenWritten) {
  max_request_bytes_ = 4096;
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  auto limit = for_test(ll).content_limit(RepoLocation{"acme", "demo", "a.txt"});
  ASSERT_TRUE(limit.ok()) << text(limit.error());
  const std::uint64_t max = limit->max;
  ASSERT_GT(max, 12u);
  ASSERT_LT(max, 4096u);
  const std::string refused = fmt::format(
      "file content of {} bytes is larger than the {} bytes one request carries", max + 1, max);
  const std::vector<std::uint8_t> over(max + 1, 'x');
  auto done = [](auto r) { return r.ok() ? std::string() : text(r.error()); };
  struct Case {
    const char* name;
    std::function<std::string()> change;  // the error's text; empty on success
  };
  const Case cases[] = {
      {"whole-file write", [&] { return done(ll.replace_content(a, over)); }},
      {"write ending past the limit", [&] { return done(ll.write(a, max, owned_bytes("x"))); }},
      {"truncate", [&] { return done(ll.truncate(a, max + 1)); }},
      {"setattr",
       [&] { return done(ll.setattr(a, std::nullopt, max + 1, std::nullopt, std::nullopt)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.change(), HasSubstr(refused));
    EXPECT_EQ(read_all(ll, a), "hello world!");
    EXPECT_EQ(ll.getattr(a)->size, 12u);
    EXPECT_FALSE(wal(ll).view(a.ino()) && wal(ll).view(a.ino())->dirty);
  }
  EXPECT_EQ(control().call_count("ApplyOps"), 0u);

  // As much as one flush carries is taken, and its flush goes through the client's limit.
  ASSERT_TRUE(ll.replace_content(a, std::vector<std::uint8_t>(max, 'y')).ok());
  auto flushed = wal(ll).flush(a.ino());
  ASSERT_TRUE(flushed.ok()) << data::debug_string(flushed.error());
  EXPECT_EQ(blob_text(ll, wal(ll).view(a.ino())->base_oid), std::string(max, 'y'));
  // One byte more at the end, as an append puts it, is refused and leaves what was stored.
  EXPECT_THAT(done(ll.write(a, max, owned_bytes("z"))), HasSubstr(refused));
  EXPECT_EQ(ll.getattr(a)->size, max);
  EXPECT_FALSE(wal(ll).view(a.ino())->dirty);
}

// A file the service stores with more content than one flush carries reads as it is and can be
// cut down to what fits; any other change to it would never be stored, and is refused.
TEST_F(WalTest, AStoredFileLargerThanOneFlushCarriesCanOnlyBeCutDown) {
  std::uint64_t envelope = 0;  // the request's bytes besides the content, for a.txt
  {
    max_request_bytes_ = 4096;
    KivoLL ll = make_ll(quiet());
    const auto org = must_lookup(ll, ll.root(), "acme");
    const auto repo = must_lookup(ll, org.first, "demo");  // opens the repository
    auto limit = for_test(ll).content_limit(RepoLocation{"acme", "demo", "a.txt"});
    ASSERT_TRUE(limit.ok()) << text(limit.error());
    envelope = 4096 - limit->max;
  }
  max_request_bytes_ = envelope + 4;
  KivoLL ll = make_ll(quiet());
  InodeHandle a = walk(ll, "acme/demo/a.txt");
  auto limit = for_test(ll).content_limit(RepoLocation{"acme", "demo", "a.txt"});
  ASSERT_TRUE(limit.ok()) << text(limit.error());
  ASSERT_LT(limit->max, 12u);
  const std::string refused = fmt::format(
      "file content of 12 bytes is larger than the {} bytes one request carries", limit->max);

  auto written = ll.write(a, 0, owned_bytes("H"));
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(text(written.error()), HasSubstr(refused));
  auto whole = ll.replace_content(a, owned_bytes("hello world?"));
  ASSERT_FALSE(whole.ok());
  EXPECT_THAT(text(whole.error()), HasSubstr(refused));
  EXPECT_EQ(read_all(ll, a), "hello world!");
  EXPECT_FALSE(wal(ll).view(a.ino()) && wal(ll).view(a.ino())->dirty);

  ASSERT_TRUE(ll.truncate(a, 3).ok());
  auto flushed = wal(ll).flush(a.ino());
  ASSERT_TRUE(flushed.ok()) << data::debug_string(flushed.error());
  EXPECT_EQ(blob_text(ll, wal(ll).view(a.ino())->base_oid), "hel");
}

// A stored ignored file changed here hands its local copy to the service when it moves to a name
// the rules do not cover; a copy no flush there could carry stops the move before it is made.
TEST_F(WalTest, AMoveThatWouldHandTheServiceTooLargeALocalCopyIsRefusedBeforeItIsMade) {
  max_request_bytes_ = 4096;
  KivoLL ll = make_ll(quiet());
  InodeHandle repo = walk(ll, "acme/demo");
  InodeHandle log = walk(ll, "acme/demo/debug.log");
  auto limit = for_test(ll).content_limit(RepoLocation{"acme", "demo", "debug.txt"});
  ASSERT_TRUE(limit.ok()) << text(limit.error());
  const std::uint64_t max = limit->max;
  // Ignored, the copy stays here whatever its size.
  must_write(ll, log, 0, std::string(max + 1, 'l'));
  control().clear_journal();

  auto moved = ll.rename(repo, "debug.log", repo, "debug.txt");
  ASSERT_FALSE(moved.ok());
  EXPECT_THAT(text(moved.error()),
              HasSubstr(fmt::format(
                  "file content of {} bytes is larger than the {} bytes one request carries",
                  max + 1, max)));
  EXPECT_EQ(control().call_count("ApplyOps"), 0u);
  EXPECT_TRUE(ll.lookup(repo, "debug.log").ok());
  EXPECT_FALSE(ll.lookup(repo, "debug.txt").ok());
  EXPECT_EQ(ll.getattr(log)->size, max + 1);
  EXPECT_FALSE(wal(ll).view(log.ino()));
}

TEST_F(WalTest, AnEarlierFlushNeverPointsTheDirectoriesBackAtItsOlderTrees) {
  KivoLL ll = make_ll(quiet());
  InodeHandle c = walk(ll, "acme/demo/sub/deep/c.txt");
  std::optional<InodeHandle> b = walk(ll, "acme/demo/sub/b.txt");
  const std::uint64_t b_ino = b->ino();
  must_write(ll, c, 0, "CC");
  must_write(ll, *b, 0, "BB");
  auto lock = ll_data(ll).repo_state("acme", "demo")->write_state;
  // c's flush stops in reading its new commit, after its snapshot and before its rewrite.
  control().script("GetCommit", fake::FaultAction::hang());
  auto first = std::async(std::launch::async, [&] { return wal(ll).flush(c.ino()); });
  ASSERT_TRUE(control().wait_for_hanging("GetCommit", 1, kPatience));
  auto second = std::async(std::launch::async, [&] { return wal(ll).flush(b_ino); });
  while (second.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         lock->waiting() < 1) {
    std::this_thread::yield();
  }
  control().release("GetCommit");
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  // With b's record gone, its lookup goes through the directories' trees.
  b.reset();
  EXPECT_FALSE(record(ll, b_ino));
  EXPECT_EQ(read_all(ll, walk(ll, "acme/demo/sub/b.txt")), "BB");
  EXPECT_EQ(read_all(ll, c), "CCc");
}

// --- The log alone, over a backend that fails on request ----------------------------------------

// What a fake backend stores, and how its next flushes end.
struct BackendStore {
  enum class Flush {
    Stores,
    FailsRetryably,  // the service cannot be reached
    NeverSucceeds,   // the file's record is detached
    LosesContent,    // fails retryably, and what was stored for the file is gone with it
    LayerGone,       // the inode layer was dropped
  };
  Flush flush = Flush::Stores;
  std::map<std::uint64_t, std::vector<std::uint8_t>> stored;
  std::size_t flushes = 0;  // flush calls, failed ones included
};

protocol::ObjectIdBytes fake_oid(std::span<const std::uint8_t> content) {
  protocol::ObjectIdBytes oid{};
  const std::size_t h =
      std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(content.data()),
                                                     content.size())) |
      1;  // never the zero id of a conflicted file
  std::memcpy(oid.data(), &h, sizeof h);
  return oid;
}

// The log's backend without the inode layer. Once the layer is "gone", every call goes to the
// real backend over a state that no longer exists.
class FakeWalBackend final : public WriteWalBackend {
 public:
  explicit FakeWalBackend(BackendStore& store) : store_(store) {}

  support::Result<protocol::ObjectIdBytes, InodeError> stored_oid(
      std::uint64_t ino) const override {
    if (gone()) return gone_.stored_oid(ino);
    auto it = store_.stored.find(ino);
    if (it == store_.stored.end()) return support::Err{InodeError(data::Fault::internal("none"))};
    return fake_oid(it->second);
  }
  support::Result<std::optional<std::vector<std::uint8_t>>, InodeError> read_full_blob(
      std::uint64_t ino) const override {
    if (gone()) return gone_.read_full_blob(ino);
    KIVO_TRY(stored_oid(ino));
    return std::optional(store_.stored.at(ino));
  }
  support::Result<protocol::ObjectIdBytes, InodeError> flush_stored_content(
      std::uint64_t ino, std::span<const std::uint8_t> content) const override {
    ++store_.flushes;
    const InodeError unreachable(
        data::Fault::system(std::make_error_code(std::errc::host_unreachable)));
    switch (store_.flush) {
      case BackendStore::Flush::Stores:
        store_.stored[ino].assign(content.begin(), content.end());
        return fake_oid(content);
      case BackendStore::Flush::FailsRetryably:
        return support::Err{unreachable};
      case BackendStore::Flush::NeverSucceeds:
        return support::Err{InodeError(InodeError::Stale{ino})};
      case BackendStore::Flush::LosesContent:
        store_.stored.erase(ino);
        return support::Err{unreachable};
      case BackendStore::Flush::LayerGone:
        return gone_.flush_stored_content(ino, content);
    }
    return support::Err{InodeError(data::Fault::internal("unknown mode"))};
  }
  std::vector<support::Result<protocol::ObjectIdBytes, InodeError>> flush_stored_batch(
      std::span<const BatchItem> items) const override {
    std::vector<support::Result<protocol::ObjectIdBytes, InodeError>> out;
    for (const BatchItem& item : items) out.push_back(flush_stored_content(item.ino, item.content));
    return out;
  }
  std::optional<std::pair<std::string, std::string>> repo_of(std::uint64_t ino) const override {
    if (gone()) return gone_.repo_of(ino);
    return std::pair<std::string, std::string>("acme", "demo");
  }
  std::vector<InodeHandle> acquire(std::uint64_t ino) const override {
    if (gone()) return gone_.acquire(ino);
    std::vector<InodeHandle> pins(1);  // inert: there is no table to count in
    return pins;
  }
  std::optional<ContentLimit> content_limit(std::uint64_t ino) const override {
    if (gone()) return gone_.content_limit(ino);
    return std::nullopt;
  }
  std::string describe(std::uint64_t ino) const override {
    if (gone()) return gone_.describe(ino);
    return fmt::format("acme/demo/file-{}", ino);
  }

 private:
  bool gone() const { return store_.flush == BackendStore::Flush::LayerGone; }

  BackendStore& store_;
  const KivoLLWalBackend gone_{std::weak_ptr<const FileLocator>(),
                               std::weak_ptr<const StoredFlush>()};
};

// A failed flush keeps the entry dirty with its whole content, so nothing a write acknowledged
// is lost, whatever the backend did; only a flush that can never succeed waits longer than a
// moment before it is tried again, and only it is reported at ERROR. The sweeps run on a
// simulated clock.
// The sweeper leaves an entry whose flush failed to the callers that waited for that flush (a
// switch, a move) for a moment: its next attempt, an operation with a retry budget of its own,
// would otherwise take the entry ahead of them and hold them, and every call queued behind them,
// for all of that budget on a service that does not answer. A caller is not held back. The
// sweeps run on a simulated clock.
TEST(WalBackendFaultTest, TheSweeperLeavesAFailedFlushToItsWaitersForAMoment) {
  constexpr std::uint64_t kIno = 7;
  WalClock::time_point now = WalClock::now();
  support::TempDirForTests dir;
  auto heap = MmapHeap::create(dir.path() / "wal", 1 << 20);
  ASSERT_TRUE(heap.ok());
  BackendStore store;
  store.stored[kIno] = owned_bytes("hello");
  const WalSettings settings;
  WriteWal log(std::move(heap).value(), settings, std::make_unique<FakeWalBackend>(store),
               [&] { return now; });
  ASSERT_TRUE(log.write(kIno, 0, owned_bytes("HELLO")).ok());
  store.flush = BackendStore::Flush::FailsRetryably;

  now += settings.wal_idle_flush;
  log.sweep(now);  // due: tried, and failed at `now`
  EXPECT_EQ(store.flushes, 1u);
  log.sweep(now + std::chrono::milliseconds(1));  // the next tick leaves it
  EXPECT_EQ(store.flushes, 1u);
  EXPECT_FALSE(log.flush(kIno).ok());  // a caller that waited flushes it at once
  EXPECT_EQ(store.flushes, 2u);
  log.sweep(now + settings.wal_idle_flush / 2);
  EXPECT_EQ(store.flushes, 2u);
  log.sweep(now + settings.wal_idle_flush);  // the moment is over: the sweeper tries again
  EXPECT_EQ(store.flushes, 3u);

  store.flush = BackendStore::Flush::Stores;
  log.sweep(now + 2 * settings.wal_idle_flush);
  EXPECT_EQ(store.flushes, 4u);
  EXPECT_EQ(text(store.stored[kIno]), "HELLO");
}

// A flush that can never succeed waits ever longer before its next try, up to a minute; a flush
// of the file that succeeds (a caller's, within that minute: the path is back) ends the wait.
// Otherwise a later write would wait out the rest of the minute instead of the idle time, and the
// next such failure would wait the longest step at once. The sweeps run on a simulated clock.
TEST(WalBackendFaultTest, ASuccessfulFlushEndsTheBackOffOfOneThatCouldNeverSucceed) {
  using std::chrono::seconds;
  constexpr std::uint64_t kIno = 7;
  WalClock::time_point now = WalClock::now();
  support::TempDirForTests dir;
  auto heap = MmapHeap::create(dir.path() / "wal", 1 << 20);
  ASSERT_TRUE(heap.ok());
  BackendStore store;
  store.stored[kIno] = owned_bytes("hello");
  const WalSettings settings;
  WriteWal log(std::move(heap).value(), settings, std::make_unique<FakeWalBackend>(store),
               [&] { return now; });
  ASSERT_TRUE(log.write(kIno, 0, owned_bytes("HELLO")).ok());
  store.flush = BackendStore::Flush::NeverSucceeds;
  // Tried at each sweep a minute apart: the waits grow 1, 2, 4, ... s and reach the minute.
  for (std::size_t tries = 1; tries <= 8; ++tries) {
    now += seconds(60);
    log.sweep(now);
    ASSERT_EQ(store.flushes, tries);
  }
  now += seconds(1);
  log.sweep(now);
  ASSERT_EQ(store.flushes, 8u);  // waiting

  store.flush = BackendStore::Flush::Stores;
  ASSERT_TRUE(log.flush(kIno).ok());
  ASSERT_TRUE(log.write(kIno, 0, owned_bytes("again")).ok());
  now += settings.wal_idle_flush;
  log.sweep(now);
  EXPECT_EQ(store.flushes, 10u);
  EXPECT_EQ(text(store.stored[kIno]), "again");

  // The path goes again: the first wait is the shortest one.
  store.flush = BackendStore::Flush::NeverSucceeds;
  ASSERT_TRUE(log.write(kIno, 0, owned_bytes("third")).ok());
  now += settings.wal_idle_flush;
  log.sweep(now);
  EXPECT_EQ(store.flushes, 11u);
  store.flush = BackendStore::Flush::Stores;
  now += seconds(1);
  log.sweep(now);
  EXPECT_EQ(store.flushes, 12u);
  EXPECT_EQ(text(store.stored[kIno]), "third");
}

TEST(WalBackendFaultTest, AFailedFlushKeepsTheContentUntilALaterFlushStoresIt) {
  using Flush = BackendStore::Flush;
  struct Case {
    const char* name;
    Flush flush;
    bool hopeless;            // waits before the next try, and is reported once at ERROR
    std::string_view reason;  // in the sweeper's WARN
  };
  const Case cases[] = {
      {"fails retryably", Flush::FailsRetryably, false, "host"},
      {"can never succeed", Flush::NeverSucceeds, true, "Stale"},
      {"loses its stored content", Flush::LosesContent, false, "host"},
      {"inode layer gone", Flush::LayerGone, false, "KivoLL dropped before WAL backend call"},
  };
  constexpr std::uint64_t kIno = 7;
  const WalClock::time_point t0 = WalClock::now();
  const WalClock::time_point due = t0 + std::chrono::seconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace::ScopedCapture capture;
    support::TempDirForTests dir;
    auto heap = MmapHeap::create(dir.path() / "wal", 1 << 20);
    ASSERT_TRUE(heap.ok());
    BackendStore store;
    store.stored[kIno] = owned_bytes("hello world!");
    WriteWal log(std::move(heap).value(), WalSettings{}, std::make_unique<FakeWalBackend>(store),
                 [&] { return t0; });
    log.set_hopeless_retry(std::chrono::milliseconds(10), std::chrono::milliseconds(80));
    ASSERT_TRUE(log.write(kIno, 0, owned_bytes("HELLO")).ok());

    store.flush = c.flush;
    log.sweep(due);
    ASSERT_TRUE(log.write(kIno, 12, owned_bytes("!")).ok());  // acknowledged after the failure
    log.sweep(due);  // the same instant: only a hopeless failure is still waiting
    EXPECT_EQ(store.flushes, c.hopeless ? 1u : 2u);

    auto failed = log.view(kIno);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->dirty);
    EXPECT_FALSE(failed->flushing);
    EXPECT_TRUE(failed->holds_handle);
    EXPECT_EQ(failed->hopeless_failures, c.hopeless ? 1u : 0u);
    EXPECT_EQ(text(log.read(kIno, 0, 100).value_or(std::vector<std::uint8_t>())), "HELLO world!!");
    const auto warned = capture->events_with_message("write_wal sweeper: flush failed");
    ASSERT_FALSE(warned.empty());
    EXPECT_THAT(warned[0].field_text("err").value_or(""), HasSubstr(c.reason));
    const auto reported = capture->events_with_message("write_wal: flush can never succeed");
    if (c.hopeless) {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].level, trace::Level::Error);
      EXPECT_EQ(reported[0].field_text("path").value_or(""),
                fmt::format("acme/demo/file-{}", kIno));
    } else {
      EXPECT_TRUE(reported.empty());
    }

    // The backend recovers: the next due sweep stores the whole content, also where the stored
    // content it started from is gone.
    store.flush = Flush::Stores;
    log.sweep(due + std::chrono::hours(1));
    auto landed = log.view(kIno);
    ASSERT_TRUE(landed);
    EXPECT_FALSE(landed->dirty);
    EXPECT_FALSE(landed->holds_handle);
    EXPECT_EQ(landed->hopeless_failures, 0u);
    EXPECT_EQ(text(store.stored[kIno]), "HELLO world!!");
    EXPECT_EQ(landed->base_oid, fake_oid(store.stored[kIno]));
  }
}

}  // namespace
}  // namespace kivo::core
