#include "addon/warm_hand_off.h"

#include <atomic>

namespace kivo::addon {

namespace {

using Clock = std::chrono::steady_clock;

// kNobody -> kWaiting (a worker polls) -> kHanding (a caller won the poller) -> kHanded (the job
// is in g_handed) -> kNobody (the poller took it); or kWaiting -> kNobody when the poller stops.
enum State : int { kNobody, kWaiting, kHanding, kHanded };
std::atomic<int> g_state{kNobody};
// Written by the caller that moved the state to kHanding, read by the poller once it sees
// kHanded: ordered by the release store of kHanded.
Job* g_handed = nullptr;
// Steady-clock ticks until which no worker starts to poll.
std::atomic<Clock::rep> g_quiet_until{0};
std::atomic<Clock::rep> g_quiet{
    std::chrono::duration_cast<Clock::duration>(WarmHandOff::kQuiet).count()};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool WarmHandOff::try_hand_over(std::unique_ptr<Job>& job) {
  int expected = kWaiting;
  if (!g_state.compare_exchange_strong(expected, kHanding, std::memory_order_acq_rel)) {
    return false;
  }
  g_handed = job.release();
  g_state.store(kHanded, std::memory_order_release);
  return true;
}

void WarmHandOff::poll() {
  Clock::time_point now = Clock::now();
  if (now.time_since_epoch().count() < g_quiet_until.load(std::memory_order_relaxed)) return;
  int expected = kNobody;
  if (!g_state.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) return;
  Clock::time_point until = now + kPoll;
  for (unsigned spins = 1;; ++spins) {
    const int state = g_state.load(std::memory_order_acquire);
    if (state == kHanded) {
      std::unique_ptr<Job> job(std::exchange(g_handed, nullptr));
      g_state.store(kNobody, std::memory_order_release);
      job->run();
      job.reset();
      // Poll again unless another worker took over meanwhile.
      expected = kNobody;
      if (!g_state.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) return;
      now = Clock::now();
      until = now + kPoll;
      continue;
    }
    if (spins % 32 == 0) {
      const Clock::time_point last = std::exchange(now, Clock::now());
      const bool descheduled = now - last > kDescheduled;
      if (descheduled) {
        g_quiet_until.store(
            now.time_since_epoch().count() + g_quiet.load(std::memory_order_relaxed),
            std::memory_order_relaxed);
      }
      // In kHanding a caller is between its two steps: the job is on its way, so wait for it.
      if (state == kWaiting && (descheduled || now >= until)) {
        expected = kWaiting;
        if (g_state.compare_exchange_strong(expected, kNobody, std::memory_order_acq_rel)) return;
        continue;
      }
    }
    cpu_relax();
  }
}

void WarmHandOff::set_quiet(std::chrono::nanoseconds quiet) {
  g_quiet.store(std::chrono::duration_cast<Clock::duration>(quiet).count(),
                std::memory_order_relaxed);
  g_quiet_until.store(0, std::memory_order_relaxed);
}

}  // namespace kivo::addon
