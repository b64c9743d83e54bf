#include "client/retry.h"

#include <random>
#include <string_view>
#include <thread>

#include "support/text.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

std::uint64_t thread_random_word() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

thread_local std::optional<MonoTime> thread_deadline;

}  // namespace

const RetryEnv& RetryEnv::system() {
  static const RetryEnv env{
      [] { return std::chrono::steady_clock::now(); },
      thread_random_word,
      [](Nanos d) { std::this_thread::sleep_for(d); },
  };
  return env;
}

double unit_interval(std::uint64_t word) {
  return static_cast<double>(word >> 11) * (1.0 / static_cast<double>(std::uint64_t{1} << 53));
}

RetryDeadline::RetryDeadline(std::optional<MonoTime> end) : previous_(thread_deadline) {
  if (end && (!thread_deadline || *end < *thread_deadline)) thread_deadline = end;
}

RetryDeadline::~RetryDeadline() { thread_deadline = previous_; }

std::optional<MonoTime> RetryDeadline::current() { return thread_deadline; }

RetryBackoff::RetryBackoff(const RetryConfig& config, const RetryEnv& env)
    : env_(&env),
      current_interval_(config.initial_interval),
      initial_interval_(config.initial_interval),
      randomization_factor_(config.randomization_factor),
      multiplier_(config.multiplier),
      max_interval_(config.max_interval),
      max_elapsed_time_(config.max_elapsed_time),
      start_time_(env.now()),
      deadline_(RetryDeadline::current()) {}

std::optional<Nanos> RetryBackoff::next_delay() {
  const MonoTime now = env_->now();
  const Nanos elapsed = now > start_time_ ? now - start_time_ : Nanos::zero();
  if (max_elapsed_time_ && elapsed > *max_elapsed_time_) return std::nullopt;

  const double r = unit_interval(env_->random_word());
  const double c = static_cast<double>(current_interval_.count());
  const double spread = randomization_factor_ * c;
  const double low = c - spread;
  const double high = c + spread;
  const Nanos delay{static_cast<std::int64_t>(low + r * (high - low + 1.0))};

  // Compare before growing so the interval lands on the cap instead of stepping past it.
  const double max_ns = static_cast<double>(max_interval_.count());
  if (c >= max_ns / multiplier_) {
    current_interval_ = max_interval_;
  } else {
    current_interval_ = Nanos{static_cast<std::int64_t>(c * multiplier_)};
  }

  if (max_elapsed_time_ && elapsed + delay > *max_elapsed_time_) return std::nullopt;
  if (deadline_ && now + delay > *deadline_) return std::nullopt;
  return delay;
}

bool is_transient_grpc(int code) { return code >= 0 && code <= 14 && ((0x6110 >> code) & 1) != 0; }

bool is_certificate_failure(const Status& status) {
  if (status.code != StatusCode::Unavailable) return false;
  // The TLS layer's verdicts on the peer's certificate, as the channel words its connect failure:
  // a chain that no trusted root signs, and a certificate for another name.
  for (std::string_view verdict :
       {"certificate verify failed", "CERTIFICATE_VERIFY_FAILED", "not in peer certificate"}) {
    if (status.message.find(verdict) != std::string::npos) return true;
  }
  return false;
}

bool is_transient_grpc_status(const Status& status) {
  return is_transient_grpc(static_cast<int>(status.code)) && !status.conclusive &&
         !is_certificate_failure(status);
}

void warn_grpc_retry(const Status& status, Nanos delay) {
  using namespace support::trace;
  KIVO_WARN("kivo_dev::client::retry", "retrying gRPC call after transient error",
            field("grpc_code", status_code_description(status.code)),
            field_formatted("retry_after", support::debug_duration(delay)));
}

}  // namespace kivo::client
