#pragma once
// Interval: a periodic tick that skips missed ticks.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/mutex.h"

namespace kivo::support {

// A periodic ticker on steady_clock. The first tick is at once; each later tick falls on the next
// multiple of the period counted from the start. A tick that comes late fires at once, and the one
// after it falls on the next multiple after that moment: missed ticks are skipped, never caught up
// in a burst. stop() (from any thread) ends a waiting tick and all later ones.
class Interval {
 public:
  // A zero or negative period is a fault (std::invalid_argument).
  explicit Interval(std::chrono::nanoseconds period);

  // Waits for the next tick and returns its scheduled time; nullopt once stopped.
  std::optional<std::chrono::steady_clock::time_point> tick();
  void stop();

 private:
  const std::chrono::nanoseconds period_;
  const std::chrono::steady_clock::time_point start_;
  Mutex mu_;
  CondVar cv_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::support
