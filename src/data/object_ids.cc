/*
 * Derives object ids by hashing a type header and then a body with a streaming SHA-1. The Sha1
 * class gathers bytes into 64-byte blocks and compresses each one in one of two ways: through the
 * processor's SHA instructions, chosen once at load by a CPUID probe, or through portable rounds.
 * finish pads, appends the bit length and emits the five state words big-endian. blob_object_id
 * and tree_object_id feed "<type> <size>\0" from object_header first and the body second, so the
 * body's size must be known before any body byte is streamed; tree_object_id sizes the body in one
 * pass and writes it in a second.
 */
#include "data/object_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <variant>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kivo::data {
namespace {

#if defined(__x86_64__)
// Whole 64-byte blocks through the processor's SHA instructions, where it has them: a wide
// directory's tree is hashed after every mutation in it, and this is some ten times the speed
// of the portable rounds below.
bool has_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 1 reports SSSE3 and SSE4.1 in ECX; compress_sha_ni also needs their shuffles and lane
  // extracts, so without them, or without leaf 7, the answer is no.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3_sse41 = (c & (1u << 9)) != 0 && (c & (1u << 19)) != 0;
  if (!ssse3_sse41 || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  // Leaf 7, subleaf 0, reports the SHA extensions in EBX.
  return (b & (1u << 29)) != 0;
}

// Four rounds per use: group k runs rounds 4k to 4k+3, taking the E and message registers by k
// modulo 2 and modulo 4, and (k)/5 picks the round function, so groups 0 to 4 cover rounds 0 to
// 19, groups 5 to 9 cover rounds 20 to 39, and so on. Each group also advances the message
// schedule for the groups after it.
#define KIVO_SHA1_GROUP(k)                                             \
  e[(k) % 2] = _mm_sha1nexte_epu32(e[(k) % 2], m[(k) % 4]);            \
  e[((k) + 1) % 2] = abcd;                                             \
  m[((k) + 1) % 4] = _mm_sha1msg2_epu32(m[((k) + 1) % 4], m[(k) % 4]); \
  abcd = _mm_sha1rnds4_epu32(abcd, e[(k) % 2], (k) / 5);               \
  m[((k) + 3) % 4] = _mm_sha1msg1_epu32(m[((k) + 3) % 4], m[(k) % 4]); \
  m[((k) + 2) % 4] = _mm_xor_si128(m[((k) + 2) % 4], m[(k) % 4]);

__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t* h,
                                                                 const std::uint8_t* p,
                                                                 std::size_t blocks) {
  // Byte-reversing mask: the block's words are big-endian, and reversing all 16 bytes also puts
  // the first word in the highest lane, where the instructions take it.
  const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // The instructions keep a in the highest lane, so the first four state words are loaded
  // reversed; h[4] goes alone into the top lane of e0.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcd_before = abcd;
    const __m128i e_before = e0;
    __m128i m[4];
    __m128i e[2];
    e[0] = e0;
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), order);
    }
    // Groups 0 to 2 are written out by hand because the schedule has not yet filled all four
    // message registers; the macro takes over from group 3.
    e[0] = _mm_add_epi32(e[0], m[0]);
    e[1] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 0);
    e[1] = _mm_sha1nexte_epu32(e[1], m[1]);
    e[0] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[1], 0);
    m[0] = _mm_sha1msg1_epu32(m[0], m[1]);
    e[0] = _mm_sha1nexte_epu32(e[0], m[2]);
    e[1] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 0);
    m[1] = _mm_sha1msg1_epu32(m[1], m[2]);
    m[0] = _mm_xor_si128(m[0], m[2]);
    KIVO_SHA1_GROUP(3)
    KIVO_SHA1_GROUP(4)
    KIVO_SHA1_GROUP(5)
    KIVO_SHA1_GROUP(6)
    KIVO_SHA1_GROUP(7)
    KIVO_SHA1_GROUP(8)
    KIVO_SHA1_GROUP(9)
    KIVO_SHA1_GROUP(10)
    KIVO_SHA1_GROUP(11)
    KIVO_SHA1_GROUP(12)
    KIVO_SHA1_GROUP(13)
    KIVO_SHA1_GROUP(14)
    KIVO_SHA1_GROUP(15)
    KIVO_SHA1_GROUP(16)
    KIVO_SHA1_GROUP(17)
    KIVO_SHA1_GROUP(18)
    KIVO_SHA1_GROUP(19)
    e0 = _mm_sha1nexte_epu32(e[0], e_before);
    // The saved E was added back by the sha1nexte just before, which rotates it in; the other four
    // words get their feed-forward here.
    abcd = _mm_add_epi32(abcd, abcd_before);
  }
  // Undoes the lane reversal of the load, so h holds the words in order again.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}
#undef KIVO_SHA1_GROUP

// Evaluated once during static initialisation; each Sha1 then branches on this flag instead of
// running CPUID.
const bool kShaInstructions = has_sha_instructions();
#endif

// SHA-1 fed in pieces (FIPS 180-4). Own code: the module links its TLS library hidden inside the
// transport, and the digest is small enough not to share it.
class Sha1 {
 public:
  // false forces the portable rounds even where the instructions exist, so the two paths can be
  // compared.
  explicit Sha1(bool instructions = true) : instructions_(instructions) {}

  void update(std::span<const std::uint8_t> bytes) {
    // An empty piece may have no storage at all (a null pointer memcpy must not see).
    if (bytes.empty()) return;
    total_ += bytes.size();
    std::size_t at = 0;
    // Example: with 60 bytes held and 100 arriving, 4 complete the block, which is compressed; the
    // other 96 give one whole block hashed in place and 32 bytes kept.
    if (used_ > 0) {
      const std::size_t take = std::min(bytes.size(), block_.size() - used_);
      std::memcpy(block_.data() + used_, bytes.data(), take);
      used_ += take;
      at = take;
      if (used_ < block_.size()) return;
      compress(block_.data());
      used_ = 0;
    }
    // Whole blocks are hashed straight from the caller's bytes, without being copied into block_.
    const std::size_t blocks = (bytes.size() - at) / 64;
    compress_blocks(bytes.data() + at, blocks);
    at += blocks * 64;
    used_ = bytes.size() - at;
    if (used_ > 0) std::memcpy(block_.data(), bytes.data() + at, used_);
  }
  void update(std::string_view text) {
    update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  // Pads as the standard does: a 0x80 byte, zeros up to byte 56 of a block, then the message
  // length in bits as a big-endian 64-bit number.
  protocol::ObjectIdBytes finish() {
    const std::uint64_t bits = total_ * 8;
    block_[used_++] = 0x80;
    // The length needs the last 8 bytes of a block: with 55 bytes held, the 0x80 ends at 56 and
    // one block suffices; with 56 held it ends at 57, so this block is zero-filled and compressed,
    // and the length goes in a fresh one.
    if (used_ > 56) {
      std::memset(block_.data() + used_, 0, 64 - used_);
      compress(block_.data());
      used_ = 0;
    }
    std::memset(block_.data() + used_, 0, 56 - used_);
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress(block_.data());
    protocol::ObjectIdBytes out{};
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
    }
    return out;
  }

 private:
  // Hands a whole run of blocks to the instruction path in one call, so the state is loaded and
  // stored once per run rather than once per block.
  void compress_blocks(const std::uint8_t* p, std::size_t blocks) {
#if defined(__x86_64__)
    if (instructions_ && kShaInstructions) {
      compress_sha_ni(h_.data(), p, blocks);
      return;
    }
#endif
    for (; blocks > 0; --blocks, p += 64) compress(p);
  }

  void compress(const std::uint8_t* p) {
#if defined(__x86_64__)
    if (instructions_ && kShaInstructions) {
      compress_sha_ni(h_.data(), p, 1);
      return;
    }
#endif
    // Portable rounds: the block's 16 big-endian words are extended to 80 by the rotate-xor
    // schedule, then 80 rounds change their function and constant every 20.
    std::array<std::uint32_t, 80> w;
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

  bool instructions_;
  std::array<std::uint32_t, 5> h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

// Example: type "blob" and size 12 give the seven characters "blob 12" and a NUL; the size is the
// body's length in bytes, in decimal.
std::string object_header(std::string_view type, std::size_t size) {
  std::string header = fmt::format("{} {}", type, size);
  header.push_back('\0');
  return header;
}

}  // namespace

protocol::ObjectIdBytes sha1(std::span<const std::uint8_t> bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

namespace object_ids_detail {
protocol::ObjectIdBytes sha1_portable(std::span<const std::uint8_t> bytes) {
  Sha1 h(false);
  h.update(bytes);
  return h.finish();
}
}  // namespace object_ids_detail

protocol::ObjectIdBytes blob_object_id(std::span<const std::uint8_t> content) {
  Sha1 h;
  h.update(object_header("blob", content.size()));
  h.update(content);
  return h.finish();
}

std::optional<protocol::TreeId> tree_object_id(std::span<const DirEntry> entries) {
  // The body is streamed into the digest through a small buffer: a directory of 10,000 entries
  // is hashed after every mutation in it, and a whole body would be half a megabyte written once
  // and read once.
  auto id_of = [](const DirEntry& e) -> const protocol::ObjectIdBytes* {
    // A tree entry's id is reached through bytes(), while a blob's is stored raw; a conflicted
    // entry has neither and yields null.
    if (const auto* t = std::get_if<EntryObject::Tree>(&e.object.v)) return &t->id.bytes();
    if (const auto* b = std::get_if<EntryObject::Blob>(&e.object.v)) return &b->id;
    return nullptr;
  };
  auto digits = [](std::uint32_t mode) {
    std::size_t n = 1;
    for (; mode >= 10; mode /= 10) ++n;
    return n;
  };
  std::size_t size = 0;
  for (const DirEntry& e : entries) {
    // Checked for every entry before anything is hashed, so a conflicted entry anywhere returns
    // none without partial work.
    if (id_of(e) == nullptr) return std::nullopt;
    // Each line is the mode's decimal digits, a space, the name, a NUL and the 20-byte id; for
    // mode 100644 and name "a.txt" that is 6 + 1 + 5 + 1 + 20 = 33 bytes. This total must match
    // what the loop below streams, or the header's size is wrong.
    size += digits(e.mode) + 1 + e.name.size() + 1 + protocol::ObjectIdBytes{}.size();
  }
  Sha1 h;
  h.update(object_header("tree", size));
  // Each entry is written straight into the buffer, which is handed to the digest when the next
  // entry might not fit; the mode's digits are kept from the entry before, as a directory's modes
  // are mostly one.
  std::array<std::uint8_t, 4096> buffer;
  std::size_t used = 0;
  std::uint32_t last_mode = 0;
  char mode_text[16];
  std::size_t mode_size = 0;
  for (const DirEntry& e : entries) {
    if (mode_size == 0 || e.mode != last_mode) {
      // The end bound leaves one of the 16 bytes free for the space written after the digits; a
      // 32-bit mode needs at most 10 digits.
      char* end = std::to_chars(mode_text, mode_text + sizeof mode_text - 1, e.mode).ptr;
      *end++ = ' ';
      mode_size = static_cast<std::size_t>(end - mode_text);
      last_mode = e.mode;
    }
    const protocol::ObjectIdBytes& id = *id_of(e);
    const std::size_t line = mode_size + e.name.size() + 1 + id.size();
    // Flushing before the line is written keeps each buffered line whole, and leaves the buffer
    // empty for the oversized case below.
    if (buffer.size() - used < line) {
      h.update(std::span<const std::uint8_t>(buffer.data(), used));
      used = 0;
    }
    // Reached only after the flush above, so the pieces still enter the digest in entry order.
    if (line > buffer.size()) {  // a name longer than the buffer: the pieces go on their own
      h.update(std::string_view(mode_text, mode_size));
      h.update(std::string_view(e.name.data(), e.name.size() + 1));
      h.update(id);
      continue;
    }
    std::uint8_t* out = buffer.data() + used;
    std::memcpy(out, mode_text, mode_size);
    out += mode_size;
    std::memcpy(out, e.name.data(), e.name.size() + 1);  // with the NUL std::string keeps
    out += e.name.size() + 1;
    std::memcpy(out, id.data(), id.size());
    used += line;
  }
  // The last flush. With no entries it is empty and Sha1::update returns at once, so the id is the
  // digest of "tree 0" and a NUL.
  h.update(std::span<const std::uint8_t>(buffer.data(), used));
  return protocol::TreeId(h.finish());
}

}  // namespace kivo::data
