// OrgInodes: the organisations' names and numbers, written at construction and then frozen.

#include "core/org_inodes.h"

#include "support/check.h"

namespace kivo::core {

// Drops the old pair with this name and the old pair with this number before adding, so the two
// maps stay exact inverses; e.g. inserting ("a", 5) when ("a", 3) and ("b", 5) exist leaves only
// ("a", 5).
void OrgInodes::insert(std::string name, std::uint64_t ino) {
  support::WriterLock lock(mu_);
  // A relaxed load is enough here because frozen_ is only written under mu_, which this call holds
  // exclusively.
  KIVO_CHECK(!frozen_.load(std::memory_order_relaxed), "OrgInodes::insert after freeze");
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    by_ino_.erase(it->second);
    by_name_.erase(it);
  }
  if (auto it = by_ino_.find(ino); it != by_ino_.end()) {
    by_name_.erase(it->second);
    by_ino_.erase(it);
  }
  // by_ino_ copies the name first, because by_name_ then takes it by move.
  by_ino_.emplace(ino, name);
  by_name_.emplace(std::move(name), ino);
}

void OrgInodes::freeze() {
  support::WriterLock lock(mu_);
  // The release pairs with the acquire in read(): a reader that sees true also sees every insert
  // and then reads with no lock.
  frozen_.store(true, std::memory_order_release);
}

std::optional<std::uint64_t> OrgInodes::ino_of(std::string_view name) const {
  return read([&]() REQUIRES_SHARED(mu_) -> std::optional<std::uint64_t> {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> OrgInodes::name_of(std::uint64_t ino) const {
  return read([&]() REQUIRES_SHARED(mu_) -> std::optional<std::string> {
    auto it = by_ino_.find(ino);
    if (it == by_ino_.end()) return std::nullopt;
    return it->second;
  });
}

bool OrgInodes::is_org(std::uint64_t ino) const {
  return read([&]() REQUIRES_SHARED(mu_) { return by_ino_.contains(ino); });
}

// The pairs come in by_name_'s unordered iteration order.
std::vector<std::pair<std::string, std::uint64_t>> OrgInodes::pairs() const {
  return read([&]() REQUIRES_SHARED(mu_) {
    return std::vector<std::pair<std::string, std::uint64_t>>(by_name_.begin(), by_name_.end());
  });
}

}  // namespace kivo::core
