#pragma once
// Hands a method body from a JavaScript thread straight to a worker that has just run one.
//
// A JavaScript loop of calls, each awaiting the one before, would otherwise wake a sleeping
// worker of the registration runtime for every call: the worker that ran call n has gone to sleep
// by the time call n+1 starts. Instead, a worker that finishes a body polls for a short while
// (WarmHandOff::poll), and the next call hands its body to it (WarmHandOff::try_hand_over) with
// no wake-up and no trip through the runtime's queue. A body that finds no poller takes the
// queue like any task.
//
// At most one worker polls at a time, so a burst of calls costs at most one core for kPoll beyond
// its work. A poller that finds it was descheduled while polling (the machine is busy, and a body
// handed to a poller that does not run waits for it) stops, and no worker polls for kQuiet.

#include <chrono>
#include <memory>
#include <utility>

#include "support/trace.h"

namespace kivo::addon {

// A body ready to run with its span: run() enters the span and runs the body, and never throws.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() noexcept = 0;
};

template <class F>
class JobOf final : public Job {
 public:
  JobOf(support::trace::Span span, F fn) : span_(std::move(span)), fn_(std::move(fn)) {}
  void run() noexcept override {
    support::trace::EnterGuard entered = span_.enter();
    fn_();
  }

 private:
  support::trace::Span span_;
  F fn_;
};

template <class F>
std::unique_ptr<Job> make_job(support::trace::Span span, F fn) {
  return std::make_unique<JobOf<F>>(std::move(span), std::move(fn));
}

// Process-wide: every environment's calls share the registration runtime. Lock-free.
class WarmHandOff {
 public:
  // How long a worker polls after its last job. Covers the time a JavaScript loop takes to
  // settle one call and start the next.
  static constexpr std::chrono::microseconds kPoll{250};
  // A gap this long between two looks at the clock (normally well under a microsecond apart)
  // means the poller was descheduled.
  static constexpr std::chrono::microseconds kDescheduled{50};
  // How long no worker starts to poll after that, unless set_quiet() said otherwise.
  static constexpr std::chrono::milliseconds kQuiet{50};

  // Gives `job` to the polling worker and returns true; returns false, with `job` untouched,
  // when no worker polls. Never blocks.
  static bool try_hand_over(std::unique_ptr<Job>& job);
  // On a worker, after a job: runs the jobs handed over, until none came for kPoll, another
  // worker polls already, or polling is paused. The handed jobs run on this thread, each inside
  // its own span.
  static void poll();
  // Replaces kQuiet (tests: 0 keeps a worker that calls poll() again polling).
  static void set_quiet(std::chrono::nanoseconds quiet);
};

}  // namespace kivo::addon
