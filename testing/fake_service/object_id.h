#pragma once
// Object ids of the fake service: git-style SHA-1 ids over typed objects, and 16-byte change ids.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::fake {

using Oid = std::array<std::uint8_t, 20>;
using ChangeKey = std::array<std::uint8_t, 16>;

// The id of the object of `type` ("blob", "tree", "commit") whose body is `body`, as git computes
// it: SHA-1 over "<type> <size>\0<body>".
Oid hash_object(std::string_view type, std::string_view body);

// hash_object over a body fed in pieces, `size` bytes in all.
class ObjectHasher {
 public:
  ObjectHasher(std::string_view type, std::size_t size);
  ~ObjectHasher();
  // A copy goes on from the state of `other`, which it leaves as it was.
  ObjectHasher(const ObjectHasher& other);
  ObjectHasher& operator=(const ObjectHasher&) = delete;
  void update(std::string_view piece);
  Oid finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const Oid& oid) { return to_hex(oid.data(), oid.size()); }
inline std::string to_hex(const ChangeKey& id) { return to_hex(id.data(), id.size()); }
std::optional<Oid> oid_from_hex(std::string_view hex);
std::optional<std::string> bytes_from_hex(std::string_view hex);

// The 32-letter text of a change id: nibble n is written as the letter 'z' - n.
std::string change_text(const ChangeKey& id);
std::optional<ChangeKey> change_from_text(std::string_view text);

// Takes the bytes of `raw` as an id when the length is right.
std::optional<Oid> oid_from_bytes(std::string_view raw);
std::optional<ChangeKey> change_from_bytes(std::string_view raw);
inline std::string_view as_bytes(const Oid& oid) {
  return {reinterpret_cast<const char*>(oid.data()), oid.size()};
}
inline std::string_view as_bytes(const ChangeKey& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

ChangeKey random_change_key();

}  // namespace kivo::fake
