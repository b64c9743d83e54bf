#pragma once
// UTF-8 checks for texts of any size, file contents included. Where the processor has them
// (looked up once, at first use), 32 or 16 bytes are checked a step with vector instructions;
// elsewhere a byte at a time. Every way gives the same answer.

#include <cstddef>
#include <string_view>

namespace kivo::support {

// What a lead byte of 0x80 or above allows: the sequence's width in bytes (0: the byte cannot
// start one) and the bounds of its second byte (later ones are 0x80 to 0xBF); the bounds rule
// out overlong forms, surrogates and values past U+10FFFF.
struct Utf8Lead {
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};
constexpr Utf8Lead utf8_lead(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b >= 0xE0 && b <= 0xEF) {
    return {3, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    return {4, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// Whether `bytes` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// (U+D800 to U+DFFF), values past U+10FFFF or sequences cut short, at the end or anywhere else.
bool utf8_valid(std::string_view bytes);

// The same check by each way this machine can run, for tests: `way` 0 is the byte-at-a-time
// one; a way the processor lacks gives the answer of way 0.
inline constexpr int kUtf8CheckWays = 3;
bool utf8_valid_by(int way, std::string_view bytes);

}  // namespace kivo::support
