#pragma once
// The text encodings of readText, writeText and appendText: pure functions, run in the method
// bodies on worker threads. Names are compared byte for byte; none (absent) means UTF-8. Every
// failure is a message that rejects the call with "GenericFailure".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kivo::addon {

enum class Encoding { Utf8, Ascii, Latin1, Base64, Hex };

// The encoding a name stands for; an unsupported name gives
// "unsupported encoding: '{name}'".
support::Result<Encoding, std::string> parse_encoding(const std::optional<std::string>& name);

// The bytes to store for `text` (valid UTF-8).
support::Result<std::vector<std::uint8_t>, std::string> text_to_bytes(
    std::string_view text, const std::optional<std::string>& encoding);
support::Result<std::vector<std::uint8_t>, std::string> text_to_bytes(std::string_view text,
                                                                      Encoding encoding);

// The text for a file's bytes.
support::Result<std::string, std::string> bytes_to_text(std::vector<std::uint8_t> bytes,
                                                        const std::optional<std::string>& encoding);
support::Result<std::string, std::string> bytes_to_text(std::vector<std::uint8_t> bytes,
                                                        Encoding encoding);

// None for valid UTF-8; else "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace kivo::addon
