#pragma once
// Timing of a fixed set of reads spread over several callers, with the page faults taken meanwhile.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace kivo::bench {

// Minor page faults of the process so far (first touches of fresh memory).
inline long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Timing {
  double seconds = 1e9;
  long faults = 0;  // page faults of the process meanwhile
};

inline Timing best(Timing a, Timing b) { return a.seconds <= b.seconds ? a : b; }

// Runs read(i) for every i in [0, count) on `callers` threads taking indexes in turn.
inline Timing run_callers(int callers, int count, const std::function<void(int)>& read) {
  std::atomic<int> next{0};
  const long faults = minor_faults();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) read(i);
    });
  }
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          minor_faults() - faults};
}

}  // namespace kivo::bench
