#include "data/kv_cache.h"

#include <cstring>
#include <random>

namespace kivo::data {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ULL;
  return x ^ (x >> 32);
}

}  // namespace

std::uint64_t random_hash_key() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(),
                       device()};
    return std::mt19937_64(seed);
  }();
  return gen();
}

KeyedStringHash::KeyedStringHash() : key_(random_hash_key()) {}

std::size_t KeyedStringHash::operator()(std::string_view text) const {
  std::uint64_t h = mix(key_ ^ text.size());
  while (text.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data(), 8);
    h = mix(h ^ word) + key_;
    text.remove_prefix(8);
  }
  std::uint64_t tail = 0;
  if (!text.empty()) std::memcpy(&tail, text.data(), text.size());
  return static_cast<std::size_t>(mix(h ^ tail ^ (key_ << 1)));
}

}  // namespace kivo::data
