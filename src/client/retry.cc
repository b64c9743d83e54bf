/*
 * Supplies the timing side of the client's retry policy: exponential back-off with jitter, a retry
 * budget, and the classification of gRPC statuses. A call's budget can begin before the call
 * itself. RetryBackoff counts it from the later of the thread's operation start and the shared
 * ServiceProgress time, the last point the service counted as making progress, but never from
 * later than the call's own start. Calls move those times forward through answered() and report
 * their end through ended(). Time, randomness and sleeping come from RetryEnv.
 */
#include "client/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "support/text.h"
#include "support/trace.h"

namespace kivo::client {

namespace {

// One generator per thread, seeded once, so threads draw jitter without shared state or locking.
std::uint64_t thread_random_word() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// The calling thread's operation: when it began, moved on by each answer its calls had.
thread_local std::optional<MonoTime> thread_operation;

// Milliseconds from the environment variable `name`: digits only, held at 100 years; none when
// unset or not a number.
std::optional<Nanos> env_millis(const char* name) {
  // Values above this, and digit strings too long for 64 bits, are held at 100 years.
  constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365 * 100);
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view text(v);
  std::uint64_t ms = 0;
  // from_chars accepts no sign or blank, so "-5" and " 5" are invalid. "12ab" stops early and
  // fails the end check. An over-long digit string is out of range and returns the cap below.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range || ms > static_cast<std::uint64_t>(kNoLimit.count())) {
    return kNoLimit;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

RetryConfig RetryConfig::from_environment() {
  RetryConfig config = defaults();
  // Each variable overrides its field only when it parses; unset or malformed values keep the
  // defaults.
  if (std::optional<Nanos> limit = env_millis("KIVO_RETRY_LIMIT_MS")) {
    config.max_elapsed_time = *limit;
  }
  if (std::optional<Nanos> stall = env_millis("KIVO_STALL_LIMIT_MS")) config.stall_limit = *stall;
  return config;
}

const RetryEnv& RetryEnv::system() {
  // A single process-wide environment made of the steady clock, the per-thread generator and a
  // real sleep.
  static const RetryEnv env{
      [] { return std::chrono::steady_clock::now(); },
      thread_random_word,
      [](Nanos d) { std::this_thread::sleep_for(d); },
  };
  return env;
}

double unit_interval(std::uint64_t word) {
  // The top 53 bits scaled by 2^-53 give a double in [0, 1): the word 0 gives 0, and the all-ones
  // word gives just under 1.
  return static_cast<double>(word >> 11) * (1.0 / static_cast<double>(std::uint64_t{1} << 53));
}

MonoTime ServiceProgress::call_started(MonoTime now) {
  support::MutexLock lock(mu_);
  // The quiet time restarts only when no call is in flight and the last call ended with an answer.
  // Otherwise a new call inherits the older time, so time without progress keeps accumulating
  // while the service fails to answer.
  if (in_flight_ == 0 && !owing_ && now > since_) since_ = now;
  ++in_flight_;
  return since_;
}

void ServiceProgress::answered(MonoTime now) {
  support::MutexLock lock(mu_);
  // This only ever moves forward, so answers reported out of order never set it back.
  if (now > since_) since_ = now;
}

void ServiceProgress::call_ended(bool answered) {
  support::MutexLock lock(mu_);
  --in_flight_;
  // Only the last call to end decides owing_: an unanswered end sets it, and a later answered end
  // clears it.
  owing_ = !answered;
}

OperationStart::OperationStart(MonoTime start) {
  // A nested OperationStart on the same thread keeps the first one's time and does not own it, so
  // only the outermost one resets it on destruction.
  if (thread_operation) return;
  thread_operation = start;
  owner_ = true;
}

OperationStart::~OperationStart() {
  if (owner_) thread_operation.reset();
}

// Hides the thread's operation for this scope, so calls inside it budget from their own start; the
// destructor restores it.
OwnRetryBudget::OwnRetryBudget() : hidden_(std::exchange(thread_operation, std::nullopt)) {}

OwnRetryBudget::~OwnRetryBudget() { thread_operation = hidden_; }

std::optional<MonoTime> OperationStart::current() { return thread_operation; }

void OperationStart::answered(MonoTime at) {
  if (thread_operation && at > *thread_operation) thread_operation = at;
}

RetryBackoff::RetryBackoff(const RetryConfig& config, const RetryEnv& env,
                           ServiceProgress* progress)
    : env_(&env),
      current_interval_(config.initial_interval),
      initial_interval_(config.initial_interval),
      randomization_factor_(config.randomization_factor),
      multiplier_(config.multiplier),
      max_interval_(config.max_interval),
      max_elapsed_time_(config.max_elapsed_time),
      start_time_(env.now()),
      budget_from_(start_time_),
      progress_(progress) {
  if (progress_ == nullptr) return;
  const MonoTime quiet_since = progress_->call_started(start_time_);
  if (std::optional<MonoTime> operation = OperationStart::current()) {
    // The budget starts at the later of the operation's start and the service's quiet time, capped
    // at this call's start. With the operation at t=0, quiet since t=5 and the call at t=8, the
    // budget counts from 5, so 3 is already spent.
    budget_from_ = std::min(start_time_, std::max(*operation, quiet_since));
  }
}

std::optional<Nanos> RetryBackoff::spent_before_start() const {
  const Nanos spent = start_time_ - budget_from_;
  // With no limit, or a zero limit, nothing is reported as spent before the start; otherwise only
  // spending past the limit is.
  if (!max_elapsed_time_ || *max_elapsed_time_ == Nanos::zero() || spent <= *max_elapsed_time_) {
    return std::nullopt;
  }
  return spent;
}

void RetryBackoff::answered() {
  const MonoTime now = env_->now();
  if (progress_ != nullptr) progress_->answered(now);
  OperationStart::answered(now);
}

void RetryBackoff::ended(bool answered) {
  if (progress_ != nullptr) progress_->call_ended(answered);
}

std::optional<Nanos> RetryBackoff::next_delay() {
  const MonoTime now = env_->now();
  const Nanos elapsed = now > budget_from_ ? now - budget_from_ : Nanos::zero();
  if (max_elapsed_time_ && elapsed > *max_elapsed_time_) return std::nullopt;

  const double r = unit_interval(env_->random_word());
  const double c = static_cast<double>(current_interval_.count());
  const double spread = randomization_factor_ * c;
  const double low = c - spread;
  const double high = c + spread;
  // The delay is drawn from [low, high + 1 ns) and truncated. With a 100 ms interval and factor
  // 0.5, r = 0.5 gives 50 ms + 0.5 × (100 ms + 1 ns), which truncates to 100 ms.
  const Nanos delay{static_cast<std::int64_t>(low + r * (high - low + 1.0))};

  // Compare before growing so the interval lands on the cap instead of stepping past it.
  const double max_ns = static_cast<double>(max_interval_.count());
  // With a 60 s cap and multiplier 1.5, an interval of 40 s or more jumps straight to 60 s, while
  // 30 s grows to 45 s.
  if (c >= max_ns / multiplier_) {
    current_interval_ = max_interval_;
  } else {
    current_interval_ = Nanos{static_cast<std::int64_t>(c * multiplier_)};
  }

  // The interval has already grown by the time this refuses a delay that would overrun the budget.
  if (max_elapsed_time_ && elapsed + delay > *max_elapsed_time_) return std::nullopt;
  return delay;
}

// A code counts as transient when its bit in the mask is set, so code n tests bit n; codes outside
// 0 to 14, negative ones included, never count.
bool is_transient_grpc(int code) { return code >= 0 && code <= 14 && ((0x6110 >> code) & 1) != 0; }

bool is_certificate_failure(const Status& status) {
  // Only Unavailable can be a certificate failure, and the message is matched by case-sensitive
  // substring.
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
  // A status marked conclusive, or a certificate failure, is final even when its code is
  // transient.
  return is_transient_grpc(static_cast<int>(status.code)) && !status.conclusive &&
         !is_certificate_failure(status);
}

bool is_service_answer(const Status& status) {
  // A conclusive status is neither retried nor counted as an answer, and no transient code counts
  // as an answer either.
  return !is_transient_grpc(static_cast<int>(status.code)) && !status.conclusive;
}

Status unsent_grpc(Nanos spent, const RetryConfig& config) {
  // The spent time is shown truncated to milliseconds, and a missing limit is shown as zero.
  return Status::make(
      StatusCode::DeadlineExceeded,
      fmt::format(
          "not sent: the service had made no progress for {} while this call waited for "
          "its turn, past the retry limit of {}",
          support::debug_duration(std::chrono::duration_cast<std::chrono::milliseconds>(spent)),
          support::debug_duration(config.max_elapsed_time.value_or(Nanos::zero()))));
}

void warn_grpc_retry(const Status& status, Nanos delay) {
  using namespace support::trace;
  KIVO_WARN("kivo_dev::client::retry", "retrying gRPC call after transient error",
            field("grpc_code", status_code_description(status.code)),
            field_formatted("retry_after", support::debug_duration(delay)));
}

}  // namespace kivo::client
