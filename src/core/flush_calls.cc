/*
 * Keeps each live Scope, keyed by its address, with its last progress time, all under `mu_`. A
 * Scope enters without progress, advanced and allowed sends stamp it with now, and destruction
 * removes it. Once seal has run, calls that change the service are refused. Listeners are told
 * outside `mu_`.
 */
#include "core/flush_calls.h"

#include <algorithm>

namespace kivo::core {

FlushCalls::Scope::Scope(FlushCalls& calls) : calls_(calls), watch_(*this) {
  support::MutexLock lock(calls_.mu_);
  // No time yet: last_progress skips this flush until its first call moves.
  calls_.flights_.emplace(this, std::nullopt);
}

FlushCalls::Scope::~Scope() {
  {
    support::MutexLock lock(calls_.mu_);
    calls_.flights_.erase(this);
  }
  // Called after the lock's block closes, since listeners run with `mu_` not held.
  calls_.changed();
}

void FlushCalls::Scope::advanced() {
  {
    support::MutexLock lock(calls_.mu_);
    calls_.flights_[this] = Clock::now();
  }
  calls_.changed();
}

bool FlushCalls::Scope::may_send(bool changes) {
  {
    support::MutexLock lock(calls_.mu_);
    // A refused call is neither stamped nor reported to listeners.
    if (calls_.sealed_ && changes) return false;
    calls_.flights_[this] = Clock::now();
  }
  calls_.changed();
  return true;
}

std::size_t FlushCalls::in_flight() const {
  support::MutexLock lock(mu_);
  return flights_.size();
}

std::optional<FlushCalls::Clock::time_point> FlushCalls::last_progress() const {
  support::MutexLock lock(mu_);
  std::optional<Clock::time_point> last;
  for (const auto& [scope, at] : flights_) {
    // value_or seeds the maximum with the first stamped time, and unstamped flushes are skipped.
    if (at) last = std::max(last.value_or(*at), *at);
  }
  return last;
}

void FlushCalls::seal() {
  support::MutexLock lock(mu_);
  sealed_ = true;
}

}  // namespace kivo::core

namespace kivo::core {

void FlushCalls::listen(std::weak_ptr<Listener> listener) {
  support::MutexLock lock(mu_);
  // Dead listeners are pruned only here, when a new one is added.
  std::erase_if(listeners_, [](const std::weak_ptr<Listener>& l) { return l.expired(); });
  listeners_.push_back(std::move(listener));
}

void FlushCalls::changed() {
  std::vector<std::weak_ptr<Listener>> listeners;
  {
    support::MutexLock lock(mu_);
    // Copied so that callbacks run unlocked; a listener added meanwhile misses this change.
    listeners = listeners_;
  }
  for (const std::weak_ptr<Listener>& l : listeners) {
    if (std::shared_ptr<Listener> alive = l.lock()) alive->flush_calls_changed();
  }
}

}  // namespace kivo::core
