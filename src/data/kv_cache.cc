#include "data/kv_cache.h"

#include <cstring>
#include <random>

namespace kivo::data {

namespace {

// The 128-bit product folded to 64 bits (its halves xored): every bit of either factor reaches the
// high half, so one multiply mixes a whole word into the state.
std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace

std::uint64_t random_hash_key() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return gen();
}

KeyedStringHash::KeyedStringHash() : key_(random_hash_key()), factor_(random_hash_key() | 1) {}

std::size_t KeyedStringHash::operator()(std::string_view text) const {
  // One multiply per 8 bytes, each by the secret factor and of a state that starts from the secret
  // key: which texts collide cannot be worked out without both. The length enters first, so that
  // texts differing only in trailing zero bytes differ.
  std::uint64_t h = key_ ^ (text.size() * 0x9E3779B97F4A7C15ULL);
  while (text.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data(), 8);
    h = fold_mul(h ^ word, factor_);
    text.remove_prefix(8);
  }
  std::uint64_t tail = 0;
  if (!text.empty()) std::memcpy(&tail, text.data(), text.size());
  return static_cast<std::size_t>(fold_mul(h ^ tail, factor_));
}

}  // namespace kivo::data
