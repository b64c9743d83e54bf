#include "addon/teardown.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Tells the JavaScript of one environment about writes given up while it runs on, where no log
// callback can: process.emitWarning, through a threadsafe function that Node.js finalises when
// the environment goes. It holds the event loop only while a release it is to report on runs.
class WarningChannel {
 public:
  static std::shared_ptr<WarningChannel> open(napi_env env);

  // Keeps the environment running until an emit that ends the hold has been handled there; on
  // the environment's thread. False once the environment is going.
  bool hold(napi_env env) {
    {
      support::ReaderLock lock(mu_);
      if (closed_) return false;
    }
    if (holds_++ == 0) napi_ref_threadsafe_function(env, tsfn_);
    return true;
  }

  // Queues the warning (when anything was lost) and the end of one hold (`end_hold`) without
  // blocking; false once the environment is going.
  bool emit(const core::Abandoned& lost, bool end_hold = false) {
    if (lost.total() == 0 && !end_hold) return true;
    support::ReaderLock lock(mu_);
    if (closed_) return false;
    auto warning = std::make_unique<Warning>();
    if (lost.total() > 0) {
      warning->message = lost.summary();
      warning->detail = lost.path_list();
    }
    warning->end_hold = end_hold;
    if (napi_call_threadsafe_function(tsfn_, warning.get(), napi_tsfn_nonblocking) != napi_ok) {
      return false;
    }
    warning.release();  // call_js adopts it
    return true;
  }

  // True the first time only; on the environment's thread.
  bool first_drain() { return !std::exchange(drained_, true); }

 private:
  struct Warning {
    std::string message;  // empty: nothing to tell
    std::string detail;
    bool end_hold = false;
  };

  static void finalize(napi_env /*env*/, void* data, void* /*hint*/) {
    std::unique_ptr<std::shared_ptr<WarningChannel>> channel(
        static_cast<std::shared_ptr<WarningChannel>*>(data));
    support::WriterLock lock((*channel)->mu_);
    (*channel)->closed_ = true;
  }

  // process.emitWarning(message, {code, detail}) on the environment's thread.
  static void call_js(napi_env env, napi_value /*callback*/, void* context, void* data) {
    std::unique_ptr<Warning> warning(static_cast<Warning*>(data));
    if (env == nullptr || warning == nullptr) return;
    auto* channel = static_cast<WarningChannel*>(context);
    if (warning->end_hold && --channel->holds_ == 0) {
      napi_unref_threadsafe_function(env, channel->tsfn_);
    }
    if (warning->message.empty()) return;
    napi_value global = nullptr, process = nullptr, emit = nullptr, options = nullptr;
    napi_value message = nullptr, code = nullptr, detail = nullptr;
    constexpr std::string_view kCode = "KIVO_WRITES_NOT_FLUSHED";
    const bool ok = napi_get_global(env, &global) == napi_ok &&
                    napi_get_named_property(env, global, "process", &process) == napi_ok &&
                    napi_get_named_property(env, process, "emitWarning", &emit) == napi_ok &&
                    napi_create_string_utf8(env, warning->message.data(), warning->message.size(),
                                            &message) == napi_ok &&
                    napi_create_string_utf8(env, kCode.data(), kCode.size(), &code) == napi_ok &&
                    napi_create_string_utf8(env, warning->detail.data(), warning->detail.size(),
                                            &detail) == napi_ok &&
                    napi_create_object(env, &options) == napi_ok &&
                    napi_set_named_property(env, options, "code", code) == napi_ok &&
                    napi_set_named_property(env, options, "detail", detail) == napi_ok;
    if (!ok) return;
    const napi_value args[] = {message, options};
    if (napi_call_function(env, process, emit, 2, args, nullptr) == napi_pending_exception) {
      napi_value exception = nullptr;
      napi_get_and_clear_last_exception(env, &exception);
      napi_fatal_exception(env, exception);
    }
  }

  support::SharedMutex mu_;
  napi_threadsafe_function tsfn_ = nullptr;  // set once, before the channel is shared
  bool closed_ GUARDED_BY(mu_) = false;
  // Used on the environment's thread only.
  std::size_t holds_ = 0;
  bool drained_ = false;
};

std::shared_ptr<WarningChannel> WarningChannel::open(napi_env env) {
  auto channel = std::make_shared<WarningChannel>();
  napi_value name = nullptr;
  if (napi_create_string_utf8(env, "kivo_warning", NAPI_AUTO_LENGTH, &name) != napi_ok) {
    return nullptr;
  }
  auto finalize_data = std::make_unique<std::shared_ptr<WarningChannel>>(channel);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, finalize_data.get(),
                                      finalize, channel.get(), call_js,
                                      &channel->tsfn_) != napi_ok) {
    return nullptr;
  }
  finalize_data.release();  // finalize adopts it
  napi_unref_threadsafe_function(env, channel->tsfn_);
  return channel;
}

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
  // Per environment that loaded the module, until its clean-up.
  std::map<napi_env, std::shared_ptr<WarningChannel>> channels GUARDED_BY(mu);
};

// Process-wide and never destroyed: release tasks may still run while statics are torn down.
Teardown& teardown() {
  static Teardown* const t = std::make_unique<Teardown>().release();
  return *t;
}

// Milliseconds from the environment; anything but digits leaves `fallback` ("-1" too). A count
// past what the clock can add to the present means no limit: it is held at a century.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365 * 100);
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const std::string_view text(v);
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return fallback;
  if (ec == std::errc::result_out_of_range || ms > static_cast<std::uint64_t>(kNoLimit.count())) {
    return kNoLimit;
  }
  return std::chrono::milliseconds(ms);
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

// The channel of `env`, or (when `env` is null) of any environment other than `except`.
std::shared_ptr<WarningChannel> channel_of(Teardown& t, napi_env env, napi_env except)
    REQUIRES(t.mu) {
  if (env != nullptr) {
    auto it = t.channels.find(env);
    return it == t.channels.end() ? nullptr : it->second;
  }
  for (const auto& [e, channel] : t.channels) {
    if (e != except) return channel;
  }
  return nullptr;
}

// Flushes and drops `ll` within the limits, then reports what it gave up (ERROR in the core, a
// line on standard error here, or left to the clean-up wait in progress) and ends its share of
// the wait. Returns what it gave up when it reported that itself. An instance that lives on (a
// worker's, flushed as its loop runs dry) gets no line here and adds nothing to the clean-up's:
// its caller warns, its log goes on sending afterwards, and the release that ends it (its
// worker's clean-up, or its finaliser) counts what is still not stored then. Counted here too,
// a file given up by both would be counted twice.
std::optional<core::Abandoned> release_and_report(core::KivoLL ll, bool lives_on = false) {
  support::Result<core::Abandoned, support::TaskFault> done =
      core::release_flushing(std::move(ll), addon_runtime(), limits(), !lives_on).join();
  core::Abandoned lost = done.ok() ? std::move(done).value() : core::Abandoned{};
  Teardown& t = teardown();
  bool left_to_clean_up = false;
  {
    support::MutexLock lock(t.mu);
    left_to_clean_up = !lives_on && t.exiting > 0;
    if (left_to_clean_up) t.lost.merge(lost);
    --t.releasing;
    t.released.notify_all();
  }
  if (left_to_clean_up) return std::nullopt;
  if (!lives_on) print_lost(lost);
  return lost;
}

// The releases of one drained environment: the last to end tells the environment what they gave
// up, and ends its hold.
class Drain {
 public:
  Drain(std::size_t releases, std::shared_ptr<WarningChannel> channel, bool held)
      : left_(releases), channel_(std::move(channel)), held_(held) {}

  void ended(const std::optional<core::Abandoned>& lost) {
    core::Abandoned all;
    {
      support::MutexLock lock(mu_);
      if (lost) lost_.merge(*lost);
      if (--left_ > 0) return;
      all = std::move(lost_);
    }
    (void)channel_->emit(all, held_);
  }

 private:
  support::Mutex mu_;
  std::size_t left_ GUARDED_BY(mu_);
  core::Abandoned lost_ GUARDED_BY(mu_);
  const std::shared_ptr<WarningChannel> channel_;
  const bool held_;
};

// process.on('beforeExit') of a worker: its event loop has run dry and it is about to end. Its
// live instances are flushed now, while its JavaScript still runs, so that what they give up
// reaches it as a warning (at its clean-up no JavaScript runs, and the environments the process
// goes on with may not have loaded the module). They stay live: the clean-up flushes whatever is
// still dirty then. Once per environment.
napi_value on_worker_drained(napi_env env, napi_callback_info /*info*/) {
  Teardown& t = teardown();
  std::shared_ptr<WarningChannel> channel;
  std::vector<core::KivoLL> lls;
  {
    support::MutexLock lock(t.mu);
    channel = channel_of(t, env, nullptr);
    if (channel == nullptr || !channel->first_drain()) return nullptr;
    for (const auto& [id, live] : t.live) {
      if (live.env != env) continue;
      if (std::shared_ptr<core::KivoFs> fs = live.fs.lock()) lls.push_back(fs->ll());
    }
    t.releasing += lls.size();
  }
  if (lls.empty()) return nullptr;
  auto drain = std::make_shared<Drain>(lls.size(), channel, channel->hold(env));
  for (core::KivoLL& ll : lls) {
    (void)addon_runtime().spawn([ll = std::move(ll), drain]() mutable {
      drain->ended(release_and_report(std::move(ll), /*lives_on=*/true));
    });
  }
  return nullptr;
}

// A worker (a thread other than the process's first) learns when its event loop runs dry.
void watch_worker_drain(napi_env env) {
  if (::gettid() == ::getpid()) return;
  napi_value global = nullptr, process = nullptr, on = nullptr, event = nullptr, fn = nullptr;
  const bool ok = napi_get_global(env, &global) == napi_ok &&
                  napi_get_named_property(env, global, "process", &process) == napi_ok &&
                  napi_get_named_property(env, process, "on", &on) == napi_ok &&
                  napi_create_string_utf8(env, "beforeExit", NAPI_AUTO_LENGTH, &event) == napi_ok &&
                  napi_create_function(env, "kivoWorkerDrained", NAPI_AUTO_LENGTH,
                                       on_worker_drained, nullptr, &fn) == napi_ok;
  if (!ok) return;
  const napi_value args[] = {event, fn};
  if (napi_call_function(env, process, on, 2, args, nullptr) == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
  }
}

}  // namespace

void track_live(napi_env env, std::uint64_t instance_id, const std::shared_ptr<core::KivoFs>& fs) {
  Teardown& t = teardown();
  support::MutexLock lock(t.mu);
  t.live[instance_id] = {fs, env};
}

void release_core(std::uint64_t instance_id, std::shared_ptr<core::KivoFs> fs,
                  LogRegistration log) {
  Teardown& t = teardown();
  std::shared_ptr<WarningChannel> channel;
  napi_env env = nullptr;
  bool flush = false;
  {
    support::MutexLock lock(t.mu);
    // Not live any more: the clean-up of its environment has flushed it already and reported
    // what it lost; only the path layer's share is left to drop (off this thread).
    if (auto live = t.live.find(instance_id); live != t.live.end()) {
      env = live->second.env;
      channel = channel_of(t, env, nullptr);
      t.live.erase(live);
      flush = fs != nullptr;
      if (flush) ++t.releasing;
    }
  }
  if (!flush) {
    LogCallbackRegistry::unregister(std::move(log));
    if (fs != nullptr) (void)addon_runtime().spawn([fs = std::move(fs)]() mutable { fs.reset(); });
    return;
  }
  // The task owns the core; dropping the join handle detaches it. The path layer's handles go
  // first, then every dirty log entry is flushed before the inode layer is dropped. The
  // instance's log callback stays registered until then: the release runs in its span, so what
  // it gives up reaches the callback; an instance without one tells its environment by a warning,
  // and holds the environment until then as a callback does (this runs on its thread).
  if (log.span) channel = nullptr;
  const bool held = channel != nullptr && channel->hold(env);
  (void)addon_runtime().spawn(
      [fs = std::move(fs), log = std::move(log), channel = std::move(channel), held]() mutable {
        core::KivoLL ll = fs->ll();
        fs.reset();
        // Nothing writes to a finalised instance: its sweeper would only flush, one by one, the
        // entries the release flushes together.
        if (std::shared_ptr<core::WriteWal> wal = ll.write_log()) wal->bucket().stop();
        std::optional<core::Abandoned> lost;
        {
          const trace::EnterGuard entered = log.span.enter();
          lost = release_and_report(std::move(ll));
        }
        if (channel != nullptr) (void)channel->emit(lost.value_or(core::Abandoned{}), held);
        LogCallbackRegistry::unregister(std::move(log));
      });
}

void open_warning_channel(napi_env env) {
  Teardown& t = teardown();
  {
    support::MutexLock lock(t.mu);
    if (t.channels.contains(env)) return;
  }
  std::shared_ptr<WarningChannel> channel = WarningChannel::open(env);
  if (channel == nullptr) return;
  {
    support::MutexLock lock(t.mu);
    t.channels.emplace(env, std::move(channel));
  }
  watch_worker_drain(env);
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
  // Each release keeps its own limits (the cap, and one stall time more for a flush in flight);
  // this wait only guards against a release task that never got to run.
  const bool done = t.released.wait_for(lock, bounds.cap + bounds.stall + std::chrono::seconds(1),
                                        [&t]() REQUIRES(t.mu) { return t.releasing == 0; });
  if (!done) {
    KIVO_WARN(kTarget, "teardown deadline passed with cores still being released",
              trace::field("pending", static_cast<std::uint64_t>(t.releasing)));
  }
  core::Abandoned lost = std::exchange(t.lost, {});
  --t.exiting;
  // An environment that ends while the process runs on (a worker) cannot run JavaScript any more:
  // another environment still running is told. At the process's end none is left.
  std::shared_ptr<WarningChannel> elsewhere;
  if (env != nullptr) {
    t.channels.erase(env);
    if (lost.total() > 0) elsewhere = channel_of(t, nullptr, env);
  }
  lock.unlock();
  print_lost(lost);
  if (elsewhere != nullptr) (void)elsewhere->emit(lost);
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
