#include "support/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KIVO_UTF8_X86 1
#define KIVO_TARGET(isa) __attribute__((target(isa)))
#endif

namespace kivo::support {
namespace {

using Check = bool (*)(const unsigned char*, std::size_t);

// Runs of ASCII are skipped eight bytes at a time; every other sequence is read whole.
bool valid_scalar(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const auto [width, lo, hi] = utf8_lead(b);
    if (width == 0) return false;
    if (n - i < width) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < width; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += width;
  }
  return true;
}

#ifdef KIVO_UTF8_X86

// The vector check looks at each byte with the one before it through three 16-entry tables (by
// the high and low half of the earlier byte, and the high half of the later one); each table
// entry is the set of faults the pair may show, so a fault is a bit set in all three. Bytes that
// must continue a three- or four-byte sequence are told apart from stray continuations by the
// lead two or three bytes back. A lead byte among the last three of the text, past the room its
// sequence needs, leaves the text cut short.
constexpr std::uint8_t kTooShort = 1 << 0;  // a lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;   // a continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5 and above, then 1000xxxx
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0, then 1000xxxx: the same bit serves both
constexpr std::uint8_t kTwoConts = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// Indexed by the high half of the earlier byte, by its low half, and by the later byte's high half.
// clang-format off
constexpr std::uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // ASCII
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 10xx
    kTooShort | kOverlong2,                                                          // 1100
    kTooShort,                                                                       // 1101
    kTooShort | kOverlong3 | kSurrogate,                                             // 1110
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,                              // 1111
};
constexpr std::uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,     // xxxx0000
    kCarry | kOverlong2,                               // xxxx0001
    kCarry, kCarry,                                    // xxxx001x
    kCarry | kTooLarge,                                // xxxx0100
    kCarry | kTooLarge | kTooLarge1000,                // xxxx0101
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,                // xxxx1000
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,   // xxxx1101
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
constexpr std::uint8_t kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 1000
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 1001
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // 101x
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,                                   // 11xx
};
// clang-format on

// The largest byte allowed in each of the last three places of the text: no lead whose
// sequence would run past the end.
constexpr std::uint8_t kLastLimits[3] = {0xEF, 0xDF, 0xBF};

// 16 bytes a step (SSSE3 for the table look-ups).
struct Ssse3State {
  __m128i prev;
  __m128i prev_incomplete;
  __m128i error;
};

KIVO_TARGET("ssse3") __m128i ssse3_table(const std::uint8_t (&t)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
}

KIVO_TARGET("ssse3")
void ssse3_block(Ssse3State& st, __m128i in, __m128i t1h, __m128i t1l, __m128i t2h,
                 __m128i limits) {
  if (_mm_movemask_epi8(in) == 0) {
    st.error = _mm_or_si128(st.error, st.prev_incomplete);
  } else {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i prev1 = _mm_alignr_epi8(in, st.prev, 15);
    const __m128i b1h = _mm_shuffle_epi8(t1h, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
    const __m128i b1l = _mm_shuffle_epi8(t1l, _mm_and_si128(prev1, nibble));
    const __m128i b2h = _mm_shuffle_epi8(t2h, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
    const __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
    const __m128i prev2 = _mm_alignr_epi8(in, st.prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, st.prev, 13);
    const __m128i must23 = _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(0xE0 - 0x80)),
                                        _mm_subs_epu8(prev3, _mm_set1_epi8(0xF0 - 0x80)));
    const __m128i must23_80 = _mm_and_si128(must23, _mm_set1_epi8(static_cast<char>(0x80)));
    st.error = _mm_or_si128(st.error, _mm_xor_si128(must23_80, special));
    st.prev_incomplete = _mm_subs_epu8(in, limits);
  }
  st.prev = in;
}

KIVO_TARGET("ssse3") bool valid_ssse3(const unsigned char* s, std::size_t n) {
  const __m128i t1h = ssse3_table(kByte1High);
  const __m128i t1l = ssse3_table(kByte1Low);
  const __m128i t2h = ssse3_table(kByte2High);
  std::uint8_t limit_bytes[16];
  std::memset(limit_bytes, 0xFF, sizeof limit_bytes);
  std::memcpy(limit_bytes + 13, kLastLimits, 3);
  const __m128i limits = ssse3_table(limit_bytes);
  Ssse3State st{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    ssse3_block(st, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), t1h, t1l, t2h,
                limits);
  }
  if (i < n) {
    // The rest, padded with NUL (ASCII): a sequence cut short by the end meets a NUL.
    std::uint8_t tail[16] = {};
    std::memcpy(tail, s + i, n - i);
    ssse3_block(st, _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)), t1h, t1l, t2h, limits);
  }
  const __m128i error = _mm_or_si128(st.error, st.prev_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

// 32 bytes a step (AVX2): the same check, each byte's predecessors reached across the halves.
struct Avx2State {
  __m256i prev;
  __m256i prev_incomplete;
  __m256i error;
};

KIVO_TARGET("avx2") __m256i avx2_table(const std::uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

KIVO_TARGET("avx2")
void avx2_block(Avx2State& st, __m256i in, __m256i t1h, __m256i t1l, __m256i t2h, __m256i limits) {
  if (_mm256_movemask_epi8(in) == 0) {
    st.error = _mm256_or_si256(st.error, st.prev_incomplete);
  } else {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // The 16 bytes before each half of `in`: the end of `prev`, then the first half of `in`.
    const __m256i before = _mm256_permute2x128_si256(st.prev, in, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
    const __m256i b1h =
        _mm256_shuffle_epi8(t1h, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
    const __m256i b1l = _mm256_shuffle_epi8(t1l, _mm256_and_si256(prev1, nibble));
    const __m256i b2h =
        _mm256_shuffle_epi8(t2h, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    const __m256i prev2 = _mm256_alignr_epi8(in, before, 14);
    const __m256i prev3 = _mm256_alignr_epi8(in, before, 13);
    const __m256i must23 = _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(0xE0 - 0x80)),
                                           _mm256_subs_epu8(prev3, _mm256_set1_epi8(0xF0 - 0x80)));
    const __m256i must23_80 = _mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80)));
    st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must23_80, special));
    st.prev_incomplete = _mm256_subs_epu8(in, limits);
  }
  st.prev = in;
}

KIVO_TARGET("avx2") bool valid_avx2(const unsigned char* s, std::size_t n) {
  const __m256i t1h = avx2_table(kByte1High);
  const __m256i t1l = avx2_table(kByte1Low);
  const __m256i t2h = avx2_table(kByte2High);
  std::uint8_t limit_bytes[32];
  std::memset(limit_bytes, 0xFF, sizeof limit_bytes);
  std::memcpy(limit_bytes + 29, kLastLimits, 3);
  const __m256i limits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(limit_bytes));
  Avx2State st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    avx2_block(st, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), t1h, t1l, t2h,
               limits);
  }
  if (i < n) {
    std::uint8_t tail[32] = {};
    std::memcpy(tail, s + i, n - i);
    avx2_block(st, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)), t1h, t1l, t2h,
               limits);
  }
  const __m256i error = _mm256_or_si256(st.error, st.prev_incomplete);
  return _mm256_testz_si256(error, error) != 0;
}

Check check_for(int way) {
  __builtin_cpu_init();
  if (way >= 2 && __builtin_cpu_supports("avx2")) return valid_avx2;
  if (way >= 1 && __builtin_cpu_supports("ssse3")) return valid_ssse3;
  return valid_scalar;
}

#else

Check check_for(int /*way*/) { return valid_scalar; }

#endif

}  // namespace

bool utf8_valid(std::string_view bytes) {
  // Chosen once; a static's initialisation is thread-safe.
  static const Check check = check_for(kUtf8CheckWays - 1);
  return check(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool utf8_valid_by(int way, std::string_view bytes) {
  return check_for(way)(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace kivo::support
