#pragma once
// The checksum every disk-tier entry carries. It only has to catch damaged or foreign bytes (it is
// no defence against someone who can write the cache directory), and it sits on the read path of
// every disk hit, so it is a dual running sum over 64-bit words (each word's position weighs into
// the second sum) rather than a mixing hash: it runs at memory speed with vector instructions.
// The result is the same on every machine; the vector path is picked at run time.

#include <cstdint>
#include <span>

namespace kivo::data::cache {

std::uint64_t checksum64(std::span<const std::uint8_t> bytes, std::uint64_t seed);

// The scalar definition that the vector path must match bit for bit (exposed for tests).
std::uint64_t checksum64_portable(std::span<const std::uint8_t> bytes, std::uint64_t seed);

// Folds one more 64-bit value into a running checksum (header fields, the key's checksum).
std::uint64_t checksum_mix(std::uint64_t h, std::uint64_t v);

}  // namespace kivo::data::cache
