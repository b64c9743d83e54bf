/*
 * Converts change ids between their 16 bytes and 32 reverse-hex letters, writes 20-byte object ids
 * as ordinary lower-case hex, and builds debug and fmt text for ids and for parse errors. Parsing
 * and the ChangeId formatter are inverses: each byte maps to two letters, high nibble first, with
 * each letter found by subtracting the nibble from 'z'.
 */
#include "protocol/ids.h"

#include "support/text.h"

namespace kivo::protocol {
namespace {

constexpr char kReverseHexZero = 'z';
constexpr char kReverseHexFifteen = 'k';

// 0 maps to 'z' and 15 to 'k', so the byte 0x0F prints as "zk".
char reverse_hex_letter(std::uint8_t nibble) { return static_cast<char>(kReverseHexZero - nibble); }

template <std::size_t N>
std::string debug_byte_tuple(std::string_view name, const std::array<std::uint8_t, N>& bytes,
                             bool pretty) {
  return support::DebugTuple(name, pretty).field(support::debug_bytes(bytes, pretty)).finish();
}

// A code point below 256 as UTF-8.
void append_latin1_char(std::string& out, char32_t c) {
  // Code points 0x80 to 0xFF take two bytes; 0xE9 becomes 0xC3 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

support::Result<ChangeId, ChangeIdParseError> ChangeId::from_reverse_hex(std::string_view text) {
  // Length is checked before characters, so bad letters in text of the wrong length report
  // WrongLength. got is half the text length rounded down; 10 letters report 5.
  if (text.size() != 2 * kChangeIdSize) {
    return support::err(ChangeIdParseError{
        ChangeIdParseError::WrongLength{.expected = kChangeIdSize, .got = text.size() / 2}});
  }
  for (char c : text) {
    // 'k' through 'z' is one contiguous ASCII run, and bytes above 0x7F fall outside it whether
    // char is signed or not. The reported code goes through unsigned char, so it stays between 0
    // and 255.
    if (c < kReverseHexFifteen || c > kReverseHexZero) {
      return support::err(ChangeIdParseError{ChangeIdParseError::InvalidCharacter{
          static_cast<char32_t>(static_cast<unsigned char>(c))}});
    }
  }
  Bytes bytes;
  for (std::size_t i = 0; i < kChangeIdSize; ++i) {
    // Each pair is decoded back: "zk" gives high 0 and low 15, so the byte is 0x0F.
    int high = kReverseHexZero - text[2 * i];
    int low = kReverseHexZero - text[2 * i + 1];
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return ChangeId(bytes);
}

std::string fmt_oid_hex(std::span<const std::uint8_t, kObjectIdSize> id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kObjectIdSize, '\0');
  for (std::size_t i = 0; i < kObjectIdSize; ++i) {
    // High nibble first, so 0xAB gives "ab".
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0x0F];
  }
  return out;
}

std::string debug_string(const ChangeId& id, bool pretty) {
  return debug_byte_tuple("ChangeId", id.bytes(), pretty);
}
std::string debug_string(const CommitId& id, bool pretty) {
  return debug_byte_tuple("CommitId", id.bytes(), pretty);
}
std::string debug_string(const TreeId& id, bool pretty) {
  return debug_byte_tuple("TreeId", id.bytes(), pretty);
}

}  // namespace kivo::protocol

auto fmt::formatter<kivo::protocol::ChangeId>::format(const kivo::protocol::ChangeId& id,
                                                      fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  // The buffer holds exactly 32 letters with no terminator, since the string_view takes the count
  // n.
  char text[2 * kivo::protocol::kChangeIdSize];
  std::size_t n = 0;
  for (std::uint8_t b : id.bytes()) {
    text[n++] = kivo::protocol::reverse_hex_letter(b >> 4);
    text[n++] = kivo::protocol::reverse_hex_letter(b & 0x0F);
  }
  return fmt::formatter<std::string_view>::format(std::string_view(text, n), ctx);
}

auto fmt::formatter<kivo::protocol::ChangeIdParseError>::format(
    const kivo::protocol::ChangeIdParseError& e, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using E = kivo::protocol::ChangeIdParseError;
  std::string text;
  if (const auto* hex = std::get_if<E::InvalidHex>(&e.kind)) {
    text = "invalid hex: " + hex->message;
  } else if (const auto* ch = std::get_if<E::InvalidCharacter>(&e.kind)) {
    text = "invalid character: ";
    kivo::protocol::append_latin1_char(text, ch->character);
  } else {
    // Only WrongLength is left, because the variant has three alternatives.
    const auto& len = std::get<E::WrongLength>(e.kind);
    text = fmt::format("expected {} bytes, got {}", len.expected, len.got);
  }
  return fmt::formatter<std::string_view>::format(text, ctx);
}
