#pragma once
// Retry with exponential backoff and jitter, shared by every gRPC and REST call of the client.
// One RetryBackoff lives exactly as long as one retried call; calls share nothing but their
// client's account of how the service keeps up (ServiceProgress), which bounds calls that waited.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>

#include "client/status.h"
#include "client/transport/http.h"
#include "support/mutex.h"
#include "support/result.h"

namespace kivo::client {

using Nanos = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

struct RetryConfig {
  Nanos initial_interval = std::chrono::milliseconds(100);
  double multiplier = 2.0;
  double randomization_factor = 0.25;
  Nanos max_interval = std::chrono::seconds(10);
  // Counted from the start of the call; absent means a call may retry for ever.
  std::optional<Nanos> max_elapsed_time = std::chrono::seconds(30);
  // How long one gRPC attempt may go without progress: no reply to a unary call (whose request is
  // also given the time its bytes take at the slowest link the client allows for), no item of a
  // stream. Such an attempt fails DeadlineExceeded, which is retried, so a service that stops
  // answering ends the call at max_elapsed_time plus at most one stall. Absent: no limit.
  std::optional<Nanos> stall_limit = kDefaultStallLimit;

  static RetryConfig defaults() { return RetryConfig{}; }
  // The defaults, with max_elapsed_time from KIVO_RETRY_LIMIT_MS and the gRPC calls' stall_limit
  // from KIVO_STALL_LIMIT_MS when set (milliseconds, digits only; larger values are held at 100
  // years): shorter bounds for tests that stop a service.
  static RetryConfig from_environment();
};

// Seams for tests: the monotonic clock, the source of 64-bit random words and the wait between
// attempts. The defaults are steady_clock, a per-thread generator and a real sleep.
struct RetryEnv {
  std::function<MonoTime()> now;
  std::function<std::uint64_t()> random_word;
  std::function<void(Nanos)> sleep;

  static const RetryEnv& system();
};

// How the service has kept up with one client's calls, for the retry budget of calls that waited
// (for a repository's hold, or for calls ahead of them): waiting behind calls that the service
// answers is progress, waiting behind calls that it leaves unanswered is not. Shared by the copies
// of a client; thread-safe.
class ServiceProgress {
 public:
  // A retried call starts at `now`. Returns the moment since which the service has made no
  // progress for this client: the last answer (a reply, or a piece of content), or the last moment
  // it owed nothing (no call in flight, and the last call that ended had an answer).
  MonoTime call_started(MonoTime now);
  // An answer, or a piece of content, came at `now`.
  void answered(MonoTime now);
  // A call ended; `answered`, whether it ended with an answer of the service.
  void call_ended(bool answered);

 private:
  support::Mutex mu_;
  int in_flight_ GUARDED_BY(mu_) = 0;
  bool owing_ GUARDED_BY(mu_) = false;
  MonoTime since_ GUARDED_BY(mu_){};
};

// The operation the calling thread works for, from the moment its caller asked: a method call of
// the JavaScript side, a flush or a switch asking for the repository's hold. While a scope lives,
// a retried call made on its thread on a client that keeps a ServiceProgress counts its retry
// budget not from its own start but from the latest of the operation's start, the last answer a
// call of the operation had, and the moment since which the service made no progress for that
// client; a call whose budget is spent before its first attempt fails without one. So calls
// queued behind a call that stalls end with it (or one stall later), and calls queued behind
// calls that succeed keep their whole budget however long the queue. A scope opened while another
// lives on the thread adds nothing: the outer operation began first.
class OperationStart {
 public:
  explicit OperationStart(MonoTime start);
  ~OperationStart();
  OperationStart(const OperationStart&) = delete;
  OperationStart& operator=(const OperationStart&) = delete;

  // When the calling thread's operation began, or its last call had an answer if later; none
  // outside any scope.
  static std::optional<MonoTime> current();
  // A call of the calling thread's operation had an answer at `at`.
  static void answered(MonoTime at);

 private:
  bool owner_ = false;
};

// While it lives, calls on its thread count their budget from their own start, as outside any
// operation: for a call that must be tried even once its operation's budget has run out (taking
// back what a failed operation left in the change).
class OwnRetryBudget {
 public:
  OwnRetryBudget();
  ~OwnRetryBudget();
  OwnRetryBudget(const OwnRetryBudget&) = delete;
  OwnRetryBudget& operator=(const OwnRetryBudget&) = delete;

 private:
  std::optional<MonoTime> hidden_;
};

class RetryBackoff {
 public:
  // `progress`, the call's client's, if it keeps one: see OperationStart. Registers the call with
  // it; call ended() when the call ends.
  explicit RetryBackoff(const RetryConfig& config, const RetryEnv& env = RetryEnv::system(),
                        ServiceProgress* progress = nullptr);

  // How long the call's budget had run before its first attempt, when that is past
  // max_elapsed_time (a limit of zero still allows the first attempt): the call then makes none.
  std::optional<Nanos> spent_before_start() const;
  // An attempt had an answer of the service.
  void answered();
  // The call is over; `answered`, whether its last attempt had an answer.
  void ended(bool answered);

  // The delay to wait before the next attempt, or nothing when the call must stop retrying.
  // Advances the nominal interval.
  std::optional<Nanos> next_delay();

  Nanos current_interval() const { return current_interval_; }

 private:
  const RetryEnv* env_;
  Nanos current_interval_;
  Nanos initial_interval_;
  double randomization_factor_;
  double multiplier_;
  Nanos max_interval_;
  std::optional<Nanos> max_elapsed_time_;
  MonoTime start_time_;
  // What the budget counts from: start_time_, or earlier for a call that waited (OperationStart).
  MonoTime budget_from_;
  ServiceProgress* progress_;
};

// The uniform number in [0, 1) made from a random word: its upper 53 bits times 2^-53.
double unit_interval(std::uint64_t word);

namespace retry_detail {

// Ends the call with its ServiceProgress however the loop returns.
class CallEnd {
 public:
  explicit CallEnd(RetryBackoff& backoff) : backoff_(backoff) {}
  ~CallEnd() { backoff_.ended(answered); }
  CallEnd(const CallEnd&) = delete;
  CallEnd& operator=(const CallEnd&) = delete;
  bool answered = false;

 private:
  RetryBackoff& backoff_;
};

template <class Attempt, class IsTransient, class IsAnswer, class Unsent, class Warn, class Wait>
auto run(const RetryConfig& config, ServiceProgress* progress, Attempt& attempt,
         IsTransient& is_transient, IsAnswer& is_answer, Unsent& unsent, Warn& warn, Wait& wait,
         const RetryEnv& env) -> std::invoke_result_t<Attempt&> {
  using Out = std::invoke_result_t<Attempt&>;
  RetryBackoff backoff(config, env, progress);
  CallEnd end(backoff);
  if constexpr (!std::is_null_pointer_v<Unsent>) {
    if (std::optional<Nanos> spent = backoff.spent_before_start()) {
      return Out(support::err(unsent(*spent, config)));
    }
  }
  while (true) {
    auto result = attempt();
    if constexpr (!std::is_null_pointer_v<IsAnswer>) {
      end.answered = result.ok() || is_answer(result.error());
      if (end.answered) backoff.answered();
    }
    if (result.ok() || !is_transient(result.error())) return result;
    const std::optional<Nanos> delay = backoff.next_delay();
    if (!delay) return result;
    warn(result.error(), *delay);
    wait(result.error(), *delay);
  }
}

}  // namespace retry_detail

// One retried call: makes attempts with `attempt()` (which builds its request afresh each time)
// until one succeeds, one fails with an error `is_transient` rejects, or the backoff gives up. The
// error that ends the call is the last attempt's, untouched. `warn(error, delay)` writes the retry
// warning just before each wait; `wait(error, delay)` waits before the next attempt.
template <class Attempt, class IsTransient, class Warn, class Wait>
auto run_retried_with(const RetryConfig& config, Attempt&& attempt, IsTransient&& is_transient,
                      Warn&& warn, Wait&& wait, const RetryEnv& env = RetryEnv::system())
    -> std::invoke_result_t<Attempt&> {
  std::nullptr_t none = nullptr;
  return retry_detail::run(config, nullptr, attempt, is_transient, none, none, warn, wait, env);
}

// The same, waiting each delay out with env.sleep.
template <class Attempt, class IsTransient, class Warn>
auto run_retried(const RetryConfig& config, Attempt&& attempt, IsTransient&& is_transient,
                 Warn&& warn, const RetryEnv& env = RetryEnv::system())
    -> std::invoke_result_t<Attempt&> {
  return run_retried_with(
      config, attempt, is_transient, warn, [&](const auto&, Nanos delay) { env.sleep(delay); },
      env);
}

// gRPC status codes retried by every gRPC call: DeadlineExceeded, ResourceExhausted, Internal,
// Unavailable.
bool is_transient_grpc(int code);

// Whether a status is the channel's report that the service's TLS certificate was refused (not
// trusted, or not for the name dialled). The channel reports it as Unavailable, but no later
// attempt can get past it.
bool is_certificate_failure(const Status& status);

// The classifier of retried gRPC calls: a transient code, not a conclusive status of the client's
// own, and not a refused certificate.
bool is_transient_grpc_status(const Status& status);

// WARN "retrying gRPC call after transient error" in the current span, with the code's
// description and the delay.
void warn_grpc_retry(const Status& status, Nanos delay);

// Whether a failed attempt's status is the service's answer: a permanent status it sent (not one
// the client concluded itself). A transient status is no answer, even from the service: one that
// answers Unavailable to everything makes no progress.
bool is_service_answer(const Status& status);

// The failure of a gRPC call whose budget ran out before its first attempt (see OperationStart).
Status unsent_grpc(Nanos spent, const RetryConfig& config);

// A retried gRPC call; `attempt()` yields a Result whose error is a Status.
template <class Attempt>
auto retry_grpc(const RetryConfig& config, Attempt&& attempt,
                const RetryEnv& env = RetryEnv::system()) -> std::invoke_result_t<Attempt&> {
  return run_retried(config, attempt, is_transient_grpc_status, warn_grpc_retry, env);
}

// A retried gRPC call on a channel: `wait_to_retry(status, delay)` waits between attempts, so that
// the channel can cut the wait short and reconnect (StubClient::wait_to_retry). `progress`, the
// client's (StubClient::progress), when it keeps one.
template <class Attempt, class WaitToRetry>
auto retry_grpc_on(const RetryConfig& config, Attempt&& attempt, WaitToRetry&& wait_to_retry,
                   ServiceProgress* progress = nullptr, const RetryEnv& env = RetryEnv::system())
    -> std::invoke_result_t<Attempt&> {
  auto is_transient = is_transient_grpc_status;
  auto is_answer = is_service_answer;
  auto unsent = unsent_grpc;
  auto warn = warn_grpc_retry;
  return retry_detail::run(config, progress, attempt, is_transient, is_answer, unsent, warn,
                           wait_to_retry, env);
}

}  // namespace kivo::client
