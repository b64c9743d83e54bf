// reader_wait_bench: how long a reader of a ReadMostlyLock can wait while writers keep taking the
// lock one after another, against std::shared_mutex under the same load, in this one run.
//
// W writers take the lock exclusively in a loop (holding it for --hold=NS, then pausing
// --gap=NS), R readers take it shared in a loop, for --seconds=S per lock. A monitor samples
// every reader's count every 10 ms and keeps the longest stretch in which a reader made no
// progress. Printed per lock: acquisitions per side and the longest reader stall; then the ratio
// of the two stalls. Run under `taskset -c 0,1` to see a 2-core machine.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "support/read_mostly_lock.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int writers = 4;
  int readers = 4;
  std::chrono::nanoseconds hold{0};
  std::chrono::nanoseconds gap{1000};
  std::chrono::seconds seconds{10};
};

void spin_for(std::chrono::nanoseconds d) {
  if (d.count() == 0) return;
  const Clock::time_point until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

struct Figures {
  std::uint64_t writes = 0;
  std::uint64_t reads = 0;
  double worst_stall_s = 0;
};

template <class Lock>
Figures run(const Options& o) {
  Lock lock;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::vector<std::atomic<std::uint64_t>> reads(static_cast<std::size_t>(o.readers));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.writers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        {
          std::unique_lock w(lock);
          writes.fetch_add(1, std::memory_order_relaxed);
          spin_for(o.hold);
        }
        spin_for(o.gap);
      }
    });
  }
  for (auto& count : reads) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_lock r(lock);
        count.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::uint64_t> seen(reads.size(), 0);
  std::vector<Clock::time_point> moved(reads.size(), Clock::now());
  double worst = 0;
  const Clock::time_point end = Clock::now() + o.seconds;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const std::uint64_t c = reads[i].load(std::memory_order_relaxed);
      if (c != seen[i]) {
        seen[i] = c;
        moved[i] = now;
      }
      worst = std::max(worst, std::chrono::duration<double>(now - moved[i]).count());
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.writes = writes.load();
  for (auto& r : reads) f.reads += r.load();
  f.worst_stall_s = worst;
  return f;
}

void print(std::string_view name, const Figures& f) {
  fmt::print("{:<18} writes {:>12}  reads {:>12}  longest reader stall {:.3f} s\n", name, f.writes,
             f.reads, f.worst_stall_s);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view prefix) {
      return std::atoll(arg.substr(prefix.size()).data());
    };
    if (arg.starts_with("--writers=")) o.writers = static_cast<int>(value("--writers="));
    if (arg.starts_with("--readers=")) o.readers = static_cast<int>(value("--readers="));
    if (arg.starts_with("--hold=")) o.hold = std::chrono::nanoseconds(value("--hold="));
    if (arg.starts_with("--gap=")) o.gap = std::chrono::nanoseconds(value("--gap="));
    if (arg.starts_with("--seconds=")) o.seconds = std::chrono::seconds(value("--seconds="));
  }
  fmt::print("reader_wait_bench: {} writers (hold {} ns, gap {} ns), {} readers, {} s per lock\n",
             o.writers, o.hold.count(), o.gap.count(), o.readers, o.seconds.count());
  const Figures mostly = run<kivo::support::ReadMostlyLock>(o);
  print("ReadMostlyLock", mostly);
  const Figures shared = run<std::shared_mutex>(o);
  print("std::shared_mutex", shared);
  fmt::print("longest reader stall, ReadMostlyLock / std::shared_mutex: {:.1f}\n",
             mostly.worst_stall_s / std::max(shared.worst_stall_s, 1e-3));
  return 0;
}
