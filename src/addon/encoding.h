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
// "incomplete utf-8 byte sequence from index {i}". Runs of ASCII are checked eight bytes at a
// time.
std::optional<std::string> utf8_error(std::string_view bytes);

// The length of the bytes' leading run of ASCII (bytes below 0x80).
std::size_t ascii_prefix(std::string_view bytes);

// What the bytes of a file read as UTF-8 or ASCII text (whose text is the bytes themselves) hold:
// only ASCII, or other UTF-8 too (never for ASCII). The error is bytes_to_text's.
enum class TextBytes { Ascii, Utf8 };
support::Result<TextBytes, std::string> check_text_bytes(std::string_view bytes, Encoding encoding);

}  // namespace kivo::addon
