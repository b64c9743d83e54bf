// The flushing release: one task per repository, a coordinator that keeps the time bounds.

#include "core/release_flush.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/flush_calls.h"
#include "core/leaky_bucket.h"
#include "core/write_wal.h"
#include "support/mutex.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kReleaseTarget = "kivo_core::write_wal";
// A file whose batch failed this often is flushed alone from then on.
constexpr std::uint32_t kBatchFailures = 2;
// The longest a repository's task sleeps before it looks again (for flushes of others to end).
constexpr auto kPoll = std::chrono::milliseconds(20);

// What the coordinator and the repository tasks of one release share. Progress is a flush that
// ended well, or a call of a flush still in progress (whoever flushes: the sweeper's or a
// rename's flush counts too) that went out, sent its request whole or got its reply: one large
// flush on a busy service may take longer than the stall limit and still be moving. A flush that
// fails takes its calls' progress with it (FlushCalls), so a service that takes requests and
// refuses them, or fails each flush at its last call, still stalls.
struct Progress final : FlushCalls::Listener {
  explicit Progress(const FlushCalls& calls) : calls(calls) {}

  const FlushCalls& calls;
  support::Mutex mu;
  support::CondVar changed;
  Clock::time_point last_success GUARDED_BY(mu);
  std::size_t running GUARDED_BY(mu) = 0;  // repository tasks not yet ended
  bool cancelled GUARDED_BY(mu) = false;
  std::set<std::uint64_t> given_up GUARDED_BY(mu);  // hopeless files

  Clock::time_point last_progress() const REQUIRES(mu) {
    return std::max(last_success, calls.last_progress().value_or(last_success));
  }
  // Repository tasks running, or flushes of anyone in progress.
  bool busy() const REQUIRES(mu) { return running > 0 || calls.in_flight() > 0; }
  // Under `mu`, so that the coordinator, which reads the calls under it, misses none.
  void flush_calls_changed() override {
    support::MutexLock lock(mu);
    changed.notify_all();
  }
  void succeeded() {
    support::MutexLock lock(mu);
    last_success = Clock::now();
    changed.notify_all();
  }
  void give_up(std::uint64_t ino) {
    support::MutexLock lock(mu);
    given_up.insert(ino);
  }
  bool is_cancelled() {
    support::MutexLock lock(mu);
    return cancelled;
  }
  // Sleeps up to `d`, less when the release is cancelled.
  void pause(Clock::duration d) {
    support::MutexLock lock(mu);
    changed.wait_for(lock, d, [&]() REQUIRES(mu) { return cancelled; });
  }
};

std::chrono::nanoseconds retry_wait(const ReleaseLimits& limits, std::uint32_t failures) {
  std::chrono::nanoseconds wait = limits.retry_initial;
  for (std::uint32_t i = 1; i < failures && wait < limits.retry_max; ++i) wait *= 2;
  return std::min(wait, limits.retry_max);
}

// Flushes `inos` (all of one repository) until each is clean, given up as hopeless, or the
// release is cancelled.
void flush_repository(WriteWal& wal, std::vector<std::uint64_t> inos, Progress& progress,
                      const ReleaseLimits& limits) {
  struct FileState {
    std::uint32_t failures = 0;
    Clock::time_point next{};
  };
  std::map<std::uint64_t, FileState> pending;
  for (std::uint64_t ino : inos) pending.emplace(ino, FileState{});

  // `alone`: the file was flushed by itself.
  auto settle = [&](std::uint64_t ino, const support::Result<void, WalError>& r,
                    Clock::time_point now, bool alone) {
    if (r.ok()) {
      progress.succeeded();
      return;
    }
    KIVO_WARN(kReleaseTarget, "write_wal sweeper: flush failed",
              trace::field("err", data::debug_string(r.error())));
    // A batch's refusal by the service may be any one file's; a detached record is the file's own.
    const auto* b = std::get_if<WalError::Backend>(&r.error().v);
    const bool own =
        alone || (b != nullptr && std::holds_alternative<InodeError::Stale>(b->error.v));
    if (own && hopeless_flush(r.error())) {
      progress.give_up(ino);
      pending.erase(ino);
      return;
    }
    FileState& s = pending[ino];
    ++s.failures;
    s.next = now + retry_wait(limits, s.failures);
  };

  while (!pending.empty() && !progress.is_cancelled()) {
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> together;
    std::vector<std::uint64_t> alone;
    std::optional<Clock::time_point> earliest;
    for (auto it = pending.begin(); it != pending.end();) {
      std::optional<WriteWal::EntryView> v = wal.view(it->first);
      if (!v || !v->dirty) {
        it = pending.erase(it);
        continue;
      }
      if (v->flushing) {
        earliest = now + kPoll;
      } else if (it->second.next > now) {
        earliest = std::min(earliest.value_or(it->second.next), it->second.next);
      } else {
        (it->second.failures < kBatchFailures ? together : alone).push_back(it->first);
      }
      ++it;
    }
    if (together.size() == 1) {
      alone.push_back(together[0]);
      together.clear();
    }
    if (together.empty() && alone.empty()) {
      if (earliest) progress.pause(std::min<Clock::duration>(*earliest - now, kPoll));
      continue;
    }
    if (!together.empty()) {
      auto flushed = wal.flush_batch(together);
      for (auto& [ino, r] : flushed) {
        // A batch fails as a whole: its failure is charged to each file it carried, so that
        // after two the files go alone and the one at fault shows itself.
        settle(ino, r, Clock::now(), false);
      }
    }
    for (std::uint64_t ino : alone) {
      if (progress.is_cancelled()) break;
      auto flushed = wal.flush(ino);
      settle(ino, flushed, Clock::now(), true);
    }
  }
}

}  // namespace

std::size_t Abandoned::total() const {
  std::size_t n = 0;
  for (const auto& [repo, k] : by_repo) n += k;
  return n;
}

void Abandoned::merge(const Abandoned& other) {
  for (const auto& [repo, k] : other.by_repo) by_repo[repo] += k;
  paths.insert(paths.end(), other.paths.begin(), other.paths.end());
  std::sort(paths.begin(), paths.end());
}

std::string Abandoned::path_list() const { return fmt::format("{}", fmt::join(paths, ", ")); }

std::string Abandoned::summary() const {
  std::string repos;
  for (const auto& [repo, k] : by_repo) {
    if (!repos.empty()) repos += ", ";
    repos += fmt::format("{} ({})", repo, k);
  }
  return fmt::format("{} acknowledged writes not flushed: {}", total(), repos);
}

support::JoinHandle<Abandoned> release_flushing(KivoLL ll, support::Runtime& runtime,
                                                ReleaseLimits limits, bool last) {
  trace::Span span = trace::Span::current();
  return runtime.spawn_in(span, [ll = std::move(ll), &runtime, limits, last, span]() mutable {
    std::optional<KivoLL> held(std::move(ll));
    std::shared_ptr<WriteWal> wal = held->write_log();
    Abandoned abandoned;
    if (wal == nullptr) return abandoned;
    auto progress = std::make_shared<Progress>(wal->flush_calls());
    wal->flush_calls().listen(progress);
    const Clock::time_point start = Clock::now();
    {
      support::MutexLock lock(progress->mu);  // nobody else has it yet, but the analysis asks
      progress->last_success = start;
    }
    auto repo_key = [&](std::uint64_t ino) {
      auto where = wal->log_backend().repo_of(ino);
      return where ? fmt::format("{}/{}", where->first, where->second) : std::string("?");
    };

    // Rounds until nothing that may still succeed is dirty: a round ends when its tasks have, and
    // writes that landed meanwhile (a call in flight at release) make another.
    bool timed_out = false;
    while (!timed_out) {
      std::map<std::string, std::vector<std::uint64_t>> groups;
      {
        support::MutexLock lock(progress->mu);
        for (std::uint64_t ino : wal->dirty_inodes()) {
          if (!progress->given_up.contains(ino)) groups[repo_key(ino)].push_back(ino);
        }
        progress->running = groups.size();
      }
      if (groups.empty()) break;
      for (auto& [repo, inos] : groups) {
        // Detached: a task stuck in a call to the service must not hold the release past its
        // bounds; it keeps the log (and through it the inode layer) until its call ends.
        (void)runtime.spawn_in(span, [wal, progress, limits, inos = std::move(inos)]() mutable {
          flush_repository(*wal, std::move(inos), *progress, limits);
          support::MutexLock lock(progress->mu);
          --progress->running;
          progress->changed.notify_all();
        });
      }
      support::MutexLock lock(progress->mu);
      for (;;) {
        if (progress->running == 0) break;
        const Clock::time_point now = Clock::now();
        const Clock::time_point until =
            std::min(progress->last_progress() + limits.stall, start + limits.cap);
        if (now >= until) {
          progress->cancelled = true;
          progress->changed.notify_all();
          timed_out = true;
          break;
        }
        progress->changed.wait_until(lock, until);
      }
      if (!timed_out && Clock::now() >= start + limits.cap) timed_out = true;
    }
    // A flush in progress when the release gave up (its own, or the sweeper's) may still store
    // its files: it is waited for while it makes progress, for at most one stall time more, so
    // that the report names what was not stored rather than what was not yet confirmed. A hung
    // call adds nothing.
    if (timed_out) {
      support::MutexLock lock(progress->mu);
      const Clock::time_point last_chance = Clock::now() + limits.stall;
      while (progress->busy()) {
        const Clock::time_point until =
            std::min(progress->last_progress() + limits.stall, last_chance);
        if (Clock::now() >= until) break;
        progress->changed.wait_until(lock, until);
      }
    }
    // The instance ends here: no change of its log goes out any more, so that a flush still in
    // progress (a hung call, one that went out just now) cannot store afterwards a write the
    // report names. A call that went out before the seal is waited for as above, and so are the
    // reads after it: a flush whose snapshot was answered has stored its file, and ends well once
    // it has read the snapshot's tree. No change goes out meanwhile, so this ends within about a
    // stall of the last reply.
    if (last) {
      wal->bucket().stop();
      wal->flush_calls().seal();
      support::MutexLock lock(progress->mu);
      while (progress->busy()) {
        const Clock::time_point until = progress->last_progress() + limits.stall;
        if (Clock::now() >= until) break;
        progress->changed.wait_until(lock, until);
      }
    }

    for (std::uint64_t ino : wal->dirty_inodes()) {
      ++abandoned.by_repo[repo_key(ino)];
      abandoned.paths.push_back(wal->log_backend().describe(ino));
    }
    std::sort(abandoned.paths.begin(), abandoned.paths.end());
    if (abandoned.total() > 0) {
      KIVO_ERROR(kReleaseTarget, "write_wal: acknowledged writes not flushed at release",
                 trace::field("count", abandoned.total()),
                 trace::field("repos", abandoned.summary()),
                 trace::field("paths", abandoned.path_list()));
    }
    wal.reset();
    held.reset();
    return abandoned;
  });
}

}  // namespace kivo::core
