#pragma once
// UTF-8 checks for texts of any size, file contents included. Where the processor has them
// (looked up once, at first use), 32 or 16 bytes are checked a step with vector instructions;
// elsewhere a byte at a time. Every way gives the same answer.

#include <string_view>

namespace kivo::support {

// Whether `bytes` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// (U+D800 to U+DFFF), values past U+10FFFF or sequences cut short, at the end or anywhere else.
bool utf8_valid(std::string_view bytes);

// The same check by each way this machine can run, for tests: `way` 0 is the byte-at-a-time
// one; a way the processor lacks gives the answer of way 0.
inline constexpr int kUtf8CheckWays = 3;
bool utf8_valid_by(int way, std::string_view bytes);

}  // namespace kivo::support
