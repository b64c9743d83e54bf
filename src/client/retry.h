#pragma once
// Retry with exponential backoff and jitter, shared by every gRPC and REST call of the client.
// One RetryBackoff lives exactly as long as one retried call; nothing is shared between calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>

#include "client/status.h"
#include "client/transport/http.h"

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
};

// Seams for tests: the monotonic clock, the source of 64-bit random words and the wait between
// attempts. The defaults are steady_clock, a per-thread generator and a real sleep.
struct RetryEnv {
  std::function<MonoTime()> now;
  std::function<std::uint64_t()> random_word;
  std::function<void(Nanos)> sleep;

  static const RetryEnv& system();
};

// The end of the time that one operation of the caller may spend on the service, whatever number
// of retried calls it makes. While a scope lives, every retried call made on its thread stops
// retrying once its next attempt would start after the end, as it does at max_elapsed_time; so an
// operation that waited for a lock and then made several calls still settles within one budget.
// Scopes nest (the earlier end wins); an absent end adds no limit.
class RetryDeadline {
 public:
  explicit RetryDeadline(std::optional<MonoTime> end);
  ~RetryDeadline();
  RetryDeadline(const RetryDeadline&) = delete;
  RetryDeadline& operator=(const RetryDeadline&) = delete;

  // The end set for the calling thread, if any.
  static std::optional<MonoTime> current();

 private:
  std::optional<MonoTime> previous_;
};

class RetryBackoff {
 public:
  explicit RetryBackoff(const RetryConfig& config, const RetryEnv& env = RetryEnv::system());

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
  std::optional<MonoTime> deadline_;  // the thread's RetryDeadline when the call started
};

// The uniform number in [0, 1) made from a random word: its upper 53 bits times 2^-53.
double unit_interval(std::uint64_t word);

// One retried call: makes attempts with `attempt()` (which builds its request afresh each time)
// until one succeeds, one fails with an error `is_transient` rejects, or the backoff gives up. The
// error that ends the call is the last attempt's, untouched. `warn(error, delay)` writes the retry
// warning just before each wait; `wait(error, delay)` waits before the next attempt.
template <class Attempt, class IsTransient, class Warn, class Wait>
auto run_retried_with(const RetryConfig& config, Attempt&& attempt, IsTransient&& is_transient,
                      Warn&& warn, Wait&& wait, const RetryEnv& env = RetryEnv::system())
    -> std::invoke_result_t<Attempt&> {
  RetryBackoff backoff(config, env);
  while (true) {
    auto result = attempt();
    if (result.ok() || !is_transient(result.error())) return result;
    const std::optional<Nanos> delay = backoff.next_delay();
    if (!delay) return result;
    warn(result.error(), *delay);
    wait(result.error(), *delay);
  }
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

// A retried gRPC call; `attempt()` yields a Result whose error is a Status.
template <class Attempt>
auto retry_grpc(const RetryConfig& config, Attempt&& attempt,
                const RetryEnv& env = RetryEnv::system()) -> std::invoke_result_t<Attempt&> {
  return run_retried(config, attempt, is_transient_grpc_status, warn_grpc_retry, env);
}

// A retried gRPC call on a channel: `wait_to_retry(status, delay)` waits between attempts, so that
// the channel can cut the wait short and reconnect (StubClient::wait_to_retry).
template <class Attempt, class WaitToRetry>
auto retry_grpc_on(const RetryConfig& config, Attempt&& attempt, WaitToRetry&& wait_to_retry,
                   const RetryEnv& env = RetryEnv::system()) -> std::invoke_result_t<Attempt&> {
  return run_retried_with(config, attempt, is_transient_grpc_status, warn_grpc_retry, wait_to_retry,
                          env);
}

}  // namespace kivo::client
