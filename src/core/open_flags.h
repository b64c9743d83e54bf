#pragma once
// OpenFlags: the bit set of open flags, with the values of the BSD `open` call, and its text form
// (the `flags` field of the `open` span). A plain value; no locks.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace kivo::core {

class OpenFlags {
 public:
  static constexpr std::uint32_t RDONLY = 0x0;
  static constexpr std::uint32_t WRONLY = 0x1;
  static constexpr std::uint32_t RDWR = 0x2;
  static constexpr std::uint32_t APPEND = 0x8;
  static constexpr std::uint32_t TRUNC = 0x400;
  static constexpr std::uint32_t CREAT = 0x200;
  static constexpr std::uint32_t EXCL = 0x800;
  static constexpr std::uint32_t NONBLOCK = 0x4;
  static constexpr std::uint32_t SYNC = 0x80;
  static constexpr std::uint32_t DSYNC = 0x400000;
  static constexpr std::uint32_t NOFOLLOW = 0x100;
  static constexpr std::uint32_t CLOEXEC = 0x1000000;
  static constexpr std::uint32_t DIRECTORY = 0x100000;

  constexpr OpenFlags() = default;
  constexpr explicit OpenFlags(std::uint32_t bits) : bits_(bits) {}

  constexpr std::uint32_t bits() const { return bits_; }
  // Every bit of `flag` is set (true for RDONLY, whose value is 0).
  constexpr bool contains(std::uint32_t flag) const { return (bits_ & flag) == flag; }
  constexpr bool operator==(const OpenFlags&) const = default;

 private:
  std::uint32_t bits_ = 0;
};

// "OpenFlags(" contents ")": the named flags in declaration order that are contained and still
// add a bit no earlier name took, joined by " | ", then any bits no name covers as "0x" + lower
// hex; the empty set is "OpenFlags(0x0)". `pretty`: the contents on their own line, indented by
// four spaces and followed by ",".
std::string debug_string(OpenFlags flags, bool pretty = false);

}  // namespace kivo::core

template <>
struct fmt::formatter<kivo::core::OpenFlags> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(kivo::core::OpenFlags flags, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo::core::debug_string(flags), ctx);
  }
};
