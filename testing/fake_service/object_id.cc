/*
 * Computes git-style object ids with OpenSSL's SHA-1 and converts ids between raw bytes, hex and
 * the letter text of change ids. ObjectHasher owns an EVP digest context behind the opaque Context
 * type. Its constructor feeds the "<type> <size>\0" header, update appends body pieces and finish
 * reads the 20-byte digest, so callers must give the exact body size up front. hash_object is the
 * one-shot form of that sequence. The parsers return nullopt on any wrong length or character
 * instead of throwing; only digest failures throw.
 */
#include "object_id.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

namespace kivo::fake {

namespace {

// SHA-1 is always available in the default provider; a failure here is a broken OpenSSL install.
void check(bool ok) {
  if (!ok) throw std::runtime_error("SHA-1 digest failed");
}

}  // namespace

struct ObjectHasher::Context {
  // The custom deleter frees the OpenSSL context when the hasher is destroyed; a null result from
  // EVP_MD_CTX_new is caught by the check in each constructor.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

ObjectHasher::ObjectHasher(std::string_view type, std::size_t size)
    : ctx_(std::make_unique<Context>()) {
  // For a 5-byte blob the header is "blob 5", and the pushed NUL then separates it from the body.
  std::string header = fmt::format("{} {}", type, size);
  header.push_back('\0');
  check(ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha1(), nullptr) == 1);
  update(header);
}

ObjectHasher::~ObjectHasher() = default;

ObjectHasher::ObjectHasher(const ObjectHasher& other) : ctx_(std::make_unique<Context>()) {
  // EVP_MD_CTX_copy_ex duplicates the running digest state, so the copy and the original can be
  // fed different continuations and finished separately.
  check(ctx_->md && EVP_MD_CTX_copy_ex(ctx_->md.get(), other.ctx_->md.get()) == 1);
}

void ObjectHasher::update(std::string_view piece) {
  check(EVP_DigestUpdate(ctx_->md.get(), piece.data(), piece.size()) == 1);
}

Oid ObjectHasher::finish() {
  Oid oid{};
  unsigned int len = 0;
  // The length check confirms that the digest filled all 20 bytes of the Oid.
  check(EVP_DigestFinal_ex(ctx_->md.get(), oid.data(), &len) == 1 && len == oid.size());
  return oid;
}

Oid hash_object(std::string_view type, std::string_view body) {
  ObjectHasher hasher(type, body.size());
  hasher.update(body);
  return hasher.finish();
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first and digits are lower case, so the byte 0xa7 becomes "a7".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_bytes(std::string_view raw) {
  if (raw.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), raw.data(), N);
  return out;
}

}  // namespace

std::optional<std::string> bytes_from_hex(std::string_view hex) {
  // An odd length fails at once; an empty input gives an empty string. Both upper- and lower-case
  // digits are accepted.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<Oid> oid_from_hex(std::string_view hex) {
  // Only exactly 40 hex digits, that is 20 bytes, make an object id.
  if (hex.size() != 40) return std::nullopt;
  auto bytes = bytes_from_hex(hex);
  if (!bytes) return std::nullopt;
  return oid_from_bytes(*bytes);
}

std::string change_text(const ChangeKey& id) {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : id) {
    out.push_back(static_cast<char>('z' - (b >> 4)));
    out.push_back(static_cast<char>('z' - (b & 0xf)));
  }
  return out;
}

std::optional<ChangeKey> change_from_text(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  ChangeKey id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char hi = text[2 * i], lo = text[2 * i + 1];
    // Nibbles 0 to 15 map to 'z' down to 'k', so any letter outside 'k'..'z' is rejected; "zw"
    // decodes to 0x03.
    if (hi < 'k' || hi > 'z' || lo < 'k' || lo > 'z') return std::nullopt;
    id[i] = static_cast<std::uint8_t>(('z' - hi) << 4 | ('z' - lo));
  }
  return id;
}

std::optional<Oid> oid_from_bytes(std::string_view raw) { return from_bytes<20>(raw); }
std::optional<ChangeKey> change_from_bytes(std::string_view raw) { return from_bytes<16>(raw); }

ChangeKey random_change_key() {
  // One engine per thread, seeded once, so concurrent callers never share its state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  ChangeKey id;
  // Two 8-byte draws fill the 16 bytes, copied in host byte order.
  for (std::size_t i = 0; i < id.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(id.data() + i, &v, 8);
  }
  return id;
}

}  // namespace kivo::fake
