#include "support/interval.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace kivo::support {

Interval::Interval(std::chrono::nanoseconds period)
    : period_(period), start_(std::chrono::steady_clock::now()), next_(start_) {
  if (period <= std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("`period` must be non-zero.");
  }
}

namespace {

// t + n * period, or the clock's last time point when that lies beyond it. Periods come from user
// configuration and may be huge.
std::chrono::steady_clock::time_point saturating_advance(std::chrono::steady_clock::time_point t,
                                                         std::int64_t n,
                                                         std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const auto room = (Clock::time_point::max() - t).count();
  const auto step = std::chrono::duration_cast<Clock::duration>(period).count();
  if (n > 0 && step > room / n) return Clock::time_point::max();
  return t + Clock::duration(n * step);
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> Interval::tick() {
  MutexLock lock(mu_);
  cv_.wait_until(lock, next_, [&]() REQUIRES(mu_) { return stopped_; });
  if (stopped_) return std::nullopt;
  auto scheduled = next_;
  auto now = std::chrono::steady_clock::now();
  // The first multiple of the period after now: a late tick does not make up for missed ones.
  std::int64_t periods = (now - start_) / period_ + 1;
  next_ = std::max(saturating_advance(scheduled, 1, period_),
                   saturating_advance(start_, periods, period_));
  return scheduled;
}

void Interval::stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace kivo::support
