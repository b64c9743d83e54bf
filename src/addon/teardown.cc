#include "addon/teardown.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "addon/kivo_file_system.h"
#include "core/kivo_ll.h"
#include "support/trace.h"

namespace kivo::addon {

namespace trace = support::trace;

namespace {

constexpr std::string_view kTarget = "kivo_napi";

struct Teardown {
  std::mutex mu;
  std::condition_variable released;
  std::map<std::uint64_t, std::weak_ptr<core::KivoFs>> live;  // guarded by mu
  std::size_t releasing = 0;                                  // guarded by mu
};

// Process-wide and never destroyed: release tasks may still run while statics are torn down.
Teardown& teardown() {
  static Teardown* const t = std::make_unique<Teardown>().release();
  return *t;
}

std::chrono::milliseconds deadline() {
  if (const char* v = std::getenv("KIVO_TEARDOWN_DEADLINE_MS")) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0') return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(10);
}

// One release or flush task is over.
void finish_release() {
  Teardown& t = teardown();
  std::lock_guard lock(t.mu);
  --t.releasing;
  t.released.notify_all();
}

}  // namespace

void track_live(std::uint64_t instance_id, const std::shared_ptr<core::KivoFs>& fs) {
  Teardown& t = teardown();
  std::lock_guard lock(t.mu);
  t.live[instance_id] = fs;
}

void release_core(std::uint64_t instance_id, std::shared_ptr<core::KivoFs> fs) {
  Teardown& t = teardown();
  {
    std::lock_guard lock(t.mu);
    t.live.erase(instance_id);
    if (fs == nullptr) return;
    ++t.releasing;
  }
  // The task owns the core; dropping the join handle detaches it. The path layer's handles go
  // first, then every dirty log entry is flushed before the inode layer is dropped.
  (void)addon_runtime().spawn([fs = std::move(fs)]() mutable {
    core::KivoLL ll = fs->ll();
    fs.reset();
    (void)core::release_flushing(std::move(ll), addon_runtime()).join();
    finish_release();
  });
}

void on_env_cleanup(void* /*arg*/) {
  Teardown& t = teardown();
  std::unique_lock lock(t.mu);
  // Live instances keep their core; their dirty entries are flushed on a copy of the inode layer,
  // within the same deadline as the releases.
  for (const auto& [id, weak] : t.live) {
    std::shared_ptr<core::KivoFs> fs = weak.lock();
    if (fs == nullptr) continue;
    ++t.releasing;
    (void)addon_runtime().spawn([ll = fs->ll()]() mutable {
      (void)core::release_flushing(std::move(ll), addon_runtime()).join();
      finish_release();
    });
  }
  const bool done = t.released.wait_for(lock, deadline(), [&t] { return t.releasing == 0; });
  if (!done) {
    KIVO_WARN(kTarget, "teardown deadline passed with cores still being released",
              trace::field("pending", static_cast<std::uint64_t>(t.releasing)));
  }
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
