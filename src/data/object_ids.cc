#include "data/object_ids.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <variant>

namespace kivo::data {
namespace {

// SHA-1 fed in pieces (FIPS 180-4). Own code: the module links its TLS library hidden inside the
// transport, and the digest is small enough not to share it.
class Sha1 {
 public:
  void update(std::span<const std::uint8_t> bytes) {
    total_ += bytes.size();
    std::size_t at = 0;
    if (used_ > 0) {
      const std::size_t take = std::min(bytes.size(), block_.size() - used_);
      std::memcpy(block_.data() + used_, bytes.data(), take);
      used_ += take;
      at = take;
      if (used_ < block_.size()) return;
      compress(block_.data());
      used_ = 0;
    }
    for (; at + 64 <= bytes.size(); at += 64) compress(bytes.data() + at);
    used_ = bytes.size() - at;
    if (used_ > 0) std::memcpy(block_.data(), bytes.data() + at, used_);
  }
  void update(std::string_view text) {
    update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  protocol::ObjectIdBytes finish() {
    const std::uint64_t bits = total_ * 8;
    block_[used_++] = 0x80;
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
  void compress(const std::uint8_t* p) {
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

  std::array<std::uint32_t, 5> h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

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

protocol::ObjectIdBytes blob_object_id(std::span<const std::uint8_t> content) {
  Sha1 h;
  h.update(object_header("blob", content.size()));
  h.update(content);
  return h.finish();
}

std::optional<protocol::TreeId> tree_object_id(std::span<const DirEntry> entries) {
  std::string body;
  body.reserve(entries.size() * 48);
  for (const DirEntry& e : entries) {
    const protocol::ObjectIdBytes* id = nullptr;
    if (const auto* t = std::get_if<EntryObject::Tree>(&e.object.v)) id = &t->id.bytes();
    if (const auto* b = std::get_if<EntryObject::Blob>(&e.object.v)) id = &b->id;
    if (id == nullptr) return std::nullopt;
    fmt::format_to(std::back_inserter(body), "{} ", e.mode);
    body += e.name;
    body.push_back('\0');
    body.append(reinterpret_cast<const char*>(id->data()), id->size());
  }
  Sha1 h;
  h.update(object_header("tree", body.size()));
  h.update(body);
  return protocol::TreeId(h.finish());
}

}  // namespace kivo::data
