#include "addon/teardown.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "addon/kivo_file_system.h"
#include "core/kivo_ll.h"
#include "core/leaky_bucket.h"
#include "core/owned_temp_dir.h"
#include "core/release_flush.h"
#include "core/write_wal.h"
#include "support/mutex.h"
#include "support/trace.h"

namespace kivo::addon {

namespace trace = support::trace;

namespace {

constexpr std::string_view kTarget = "kivo_napi";

struct Teardown {
  support::Mutex mu;
  support::CondVar released;
  struct Live {
    std::weak_ptr<core::KivoFs> fs;
    napi_env env;  // the environment the instance was made in
  };
  // Instances whose core no release has taken yet.
  std::map<std::uint64_t, Live> live GUARDED_BY(mu);
  std::size_t releasing GUARDED_BY(mu) = 0;
  // Clean-up waits in progress: a release that ends meanwhile leaves its losses to them, so that
  // the process reports them on one line.
  std::size_t exiting GUARDED_BY(mu) = 0;
  core::Abandoned lost GUARDED_BY(mu);
};

// Process-wide and never destroyed: release tasks may still run while statics are torn down.
Teardown& teardown() {
  static Teardown* const t = std::make_unique<Teardown>().release();
  return *t;
}

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  if (const char* v = std::getenv(name)) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0') return std::chrono::milliseconds(ms);
  }
  return fallback;
}

core::ReleaseLimits limits() {
  core::ReleaseLimits l;
  l.stall = env_ms("KIVO_TEARDOWN_DEADLINE_MS", std::chrono::seconds(10));
  l.cap = env_ms("KIVO_TEARDOWN_CAP_MS", std::chrono::seconds(120));
  return l;
}

// The log callback cannot run while Node.js exits, so the loss also goes to standard error.
void print_lost(const core::Abandoned& lost) {
  if (lost.total() == 0) return;
  const std::string line = "kivo-fs: " + lost.summary() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Flushes and drops `ll` within the limits, then reports what it gave up (ERROR in the core, a
// line on standard error here, or left to the clean-up wait in progress) and ends its share of
// the wait.
void release_and_report(core::KivoLL ll) {
  support::Result<core::Abandoned, support::TaskFault> done =
      core::release_flushing(std::move(ll), addon_runtime(), limits()).join();
  core::Abandoned lost = done.ok() ? std::move(done).value() : core::Abandoned{};
  Teardown& t = teardown();
  bool print = false;
  {
    support::MutexLock lock(t.mu);
    if (t.exiting > 0) {
      t.lost.merge(lost);
    } else {
      print = true;
    }
    --t.releasing;
    t.released.notify_all();
  }
  if (print) print_lost(lost);
}

}  // namespace

void track_live(napi_env env, std::uint64_t instance_id, const std::shared_ptr<core::KivoFs>& fs) {
  Teardown& t = teardown();
  support::MutexLock lock(t.mu);
  t.live[instance_id] = {fs, env};
}

void release_core(std::uint64_t instance_id, std::shared_ptr<core::KivoFs> fs) {
  Teardown& t = teardown();
  {
    support::MutexLock lock(t.mu);
    // Not live any more: the clean-up of its environment has flushed it already and reported
    // what it lost; only the path layer's share is left to drop (off this thread).
    const bool taken = t.live.erase(instance_id) == 0;
    if (fs == nullptr) return;
    if (taken) {
      (void)addon_runtime().spawn([fs = std::move(fs)]() mutable { fs.reset(); });
      return;
    }
    ++t.releasing;
  }
  // The task owns the core; dropping the join handle detaches it. The path layer's handles go
  // first, then every dirty log entry is flushed before the inode layer is dropped.
  (void)addon_runtime().spawn([fs = std::move(fs)]() mutable {
    core::KivoLL ll = fs->ll();
    fs.reset();
    // Nothing writes to a finalised instance: its sweeper would only flush, one by one, the
    // entries the release flushes together.
    if (std::shared_ptr<core::WriteWal> wal = ll.write_log()) wal->bucket().stop();
    release_and_report(std::move(ll));
  });
}

void on_env_cleanup(void* arg) {
  const auto env = static_cast<napi_env>(arg);
  Teardown& t = teardown();
  const core::ReleaseLimits bounds = limits();
  support::MutexLock lock(t.mu);
  ++t.exiting;
  // The environment's instances (every one at exit) keep their core; their dirty entries are
  // flushed on a copy of the inode layer, within the same limits as the releases. Each is taken
  // once: the exit hook after a clean-up, or the finaliser after either, does not flush (and
  // wait, and report) again, and a worker's end leaves the instances of other threads alone.
  for (auto it = t.live.begin(); it != t.live.end();) {
    if (env != nullptr && it->second.env != env) {
      ++it;
      continue;
    }
    std::shared_ptr<core::KivoFs> fs = it->second.fs.lock();
    it = t.live.erase(it);
    if (fs == nullptr) continue;
    ++t.releasing;
    (void)addon_runtime().spawn([ll = fs->ll()]() mutable { release_and_report(std::move(ll)); });
  }
  // Each release keeps its own limits; this wait only guards against a release task that never
  // got to run.
  const bool done = t.released.wait_for(lock, bounds.cap + std::chrono::seconds(1),
                                        [&t]() REQUIRES(t.mu) { return t.releasing == 0; });
  if (!done) {
    KIVO_WARN(kTarget, "teardown deadline passed with cores still being released",
              trace::field("pending", static_cast<std::uint64_t>(t.releasing)));
  }
  core::Abandoned lost = std::exchange(t.lost, {});
  --t.exiting;
  lock.unlock();
  print_lost(lost);
}

void install_exit_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] {
      on_env_cleanup(nullptr);
      // Instances still alive at exit were never dropped: the directories they made for their
      // logs and local files would stay behind, and nothing reads them again.
      core::remove_owned_temp_dirs_at_exit();
    });
  });
}

}  // namespace kivo::addon
