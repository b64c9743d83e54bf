// RetainedRecords: listing, pushing out and taking out the records kept after their last handle.

#include "core/retained_records.h"

#include <algorithm>
#include <iterator>

namespace kivo::core {

RetainedRecords::Pushed RetainedRecords::push(std::uint64_t n, std::uint64_t epoch) {
  support::MutexLock lock(mu_);
  Pushed pushed;
  if (epoch != epoch_) return pushed;
  if (order_.size() >= capacity_) {
    // A full list (every release once warm) moves the oldest's nodes to n instead of freeing
    // them and allocating new ones.
    pushed.oldest = order_.front();
    order_.splice(order_.end(), order_, order_.begin());
    order_.back() = n;
    auto node = where_.extract(*pushed.oldest);
    node.key() = n;
    node.mapped() = std::prev(order_.end());
    where_.insert(std::move(node));
  } else {
    order_.push_back(n);
    where_[n] = std::prev(order_.end());
  }
  pushed.listed = true;
  return pushed;
}

std::vector<std::uint64_t> RetainedRecords::take_all(std::uint64_t epoch) {
  support::MutexLock lock(mu_);
  epoch_ = std::max(epoch_, epoch);
  std::vector<std::uint64_t> all(order_.begin(), order_.end());
  order_.clear();
  where_.clear();
  return all;
}

bool RetainedRecords::take(std::uint64_t n) {
  support::MutexLock lock(mu_);
  auto it = where_.find(n);
  if (it == where_.end()) return false;
  order_.erase(it->second);
  where_.erase(it);
  return true;
}

bool RetainedRecords::contains(std::uint64_t n) const {
  support::MutexLock lock(mu_);
  return where_.contains(n);
}

std::size_t RetainedRecords::size() const {
  support::MutexLock lock(mu_);
  return order_.size();
}

}  // namespace kivo::core
