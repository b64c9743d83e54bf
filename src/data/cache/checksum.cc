/*
 * Computes the disk tier's 64-bit checksum: eight 64-bit lanes each keep a running sum and a sum
 * of running sums over whole 64-byte stripes. Those sums are then folded with checksum_mix,
 * together with the seed, the length and a zero-padded tail. The lane summing is picked once at
 * static initialisation: AVX2 when the CPU has it, otherwise the scalar loop. Both variants feed
 * the same folding, so checksum64 and checksum64_portable differ only in that step.
 */
#include "data/cache/checksum.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kivo::data::cache {
namespace {

constexpr std::uint64_t kMulA = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kMulB = 0xC2B2AE3D27D4EB4FULL;
constexpr std::size_t kLanes = 8;  // 64-byte stripes
constexpr std::size_t kStripe = kLanes * 8;

// s1[l] += word; s2[l] += s1[l], lane by lane: the reference definition.
void sums_portable(std::uint64_t* s1, std::uint64_t* s2, const std::uint8_t* p,
                   std::size_t stripes) {
  for (std::size_t i = 0; i < stripes; ++i) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      std::uint64_t w;
      // memcpy makes the unaligned load defined; lane l takes bytes 8l to 8l+7 of each stripe.
      std::memcpy(&w, p + i * kStripe + 8 * l, 8);
      s1[l] += w;
      s2[l] += s1[l];
    }
  }
}

#if defined(__x86_64__)
// The same sums, four lanes per register; must stay bit-identical to sums_portable.
__attribute__((target("avx2"))) void sums_avx2(std::uint64_t* s1, std::uint64_t* s2,
                                               const std::uint8_t* p, std::size_t stripes) {
  // Lanes 0-3 sit in a0/b0 and lanes 4-7 in a1/b1, so one 32-byte load per half matches the scalar
  // lane layout, and the unsigned 64-bit adds wrap exactly as the scalar ones do.
  __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1));
  __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4));
  __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s2));
  __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s2 + 4));
  for (std::size_t i = 0; i < stripes; ++i) {
    const std::uint8_t* q = p + i * kStripe;
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)));
    b0 = _mm256_add_epi64(b0, a0);
    b1 = _mm256_add_epi64(b1, a1);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1 + 4), a1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s2), b0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s2 + 4), b1);
}
#endif

using SumsFn = void (*)(std::uint64_t*, std::uint64_t*, const std::uint8_t*, std::size_t);

SumsFn pick_sums() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return sums_avx2;
#endif
  return sums_portable;
}

// Chosen once during static initialisation; every checksum64 call goes through this pointer.
const SumsFn kSums = pick_sums();

}  // namespace

std::uint64_t checksum_mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * kMulA;
  h ^= h >> 29;
  return h * kMulB;
}

namespace {

std::uint64_t checksum_with(SumsFn sums, std::span<const std::uint8_t> bytes, std::uint64_t seed) {
  std::uint64_t s1[kLanes] = {};
  std::uint64_t s2[kLanes] = {};
  // Only whole stripes go through the lane sums: for 100 bytes, one stripe covers bytes 0-63 and
  // the remaining 36 go to the tail loop.
  const std::size_t stripes = bytes.size() / kStripe;
  sums(s1, s2, bytes.data(), stripes);
  // A non-zero start: zeroed bytes under a zero seed must not sum to zero.
  std::uint64_t h = checksum_mix(seed ^ kMulB, bytes.size());
  // Both sums of each lane are folded in lane order, so the result depends on which lane each word
  // fell into.
  for (std::size_t l = 0; l < kLanes; ++l) {
    h = checksum_mix(h, s1[l]);
    h = checksum_mix(h, s2[l]);
  }
  // The tail, fewer than 64 bytes, one word (zero-padded) at a time.
  for (std::size_t off = stripes * kStripe; off < bytes.size(); off += 8) {
    std::uint64_t w = 0;
    // The last word may be partial: with 100 bytes the tail offsets are 64 to 96, and the word at
    // 96 copies only 4 bytes, leaving the rest zero.
    std::memcpy(&w, bytes.data() + off, std::min<std::size_t>(8, bytes.size() - off));
    h = checksum_mix(h, w);
  }
  return h;
}

}  // namespace

std::uint64_t checksum64(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
  return checksum_with(kSums, bytes, seed);
}

std::uint64_t checksum64_portable(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
  return checksum_with(sums_portable, bytes, seed);
}

}  // namespace kivo::data::cache
