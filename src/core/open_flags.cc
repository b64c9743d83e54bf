/*
 * Renders OpenFlags as text: contents() walks the named table in order, writes each flag whose
 * bits are all set and that still claims a bit, then writes any leftover bits in hex; debug_string
 * wraps that in one of two layouts.
 */
#include "core/open_flags.h"

#include <string_view>
#include <utility>

namespace kivo::core {

namespace {

constexpr std::pair<std::string_view, std::uint32_t> kNamed[] = {
    {"RDONLY", OpenFlags::RDONLY},       {"WRONLY", OpenFlags::WRONLY},
    {"RDWR", OpenFlags::RDWR},           {"APPEND", OpenFlags::APPEND},
    {"TRUNC", OpenFlags::TRUNC},         {"CREAT", OpenFlags::CREAT},
    {"EXCL", OpenFlags::EXCL},           {"NONBLOCK", OpenFlags::NONBLOCK},
    {"SYNC", OpenFlags::SYNC},           {"DSYNC", OpenFlags::DSYNC},
    {"NOFOLLOW", OpenFlags::NOFOLLOW},   {"CLOEXEC", OpenFlags::CLOEXEC},
    {"DIRECTORY", OpenFlags::DIRECTORY},
};

// Example: 0x3 gives WRONLY, which claims 0x1, then RDWR, which claims 0x2, so "WRONLY | RDWR".
std::string contents(std::uint32_t bits) {
  // Without this, zero would give "": RDONLY's value is 0, so it never claims a bit and the loop
  // writes nothing.
  if (bits == 0) return "0x0";
  std::string out;
  std::uint32_t remaining = bits;
  for (const auto& [name, value] : kNamed) {
    // A name is written only when it takes a bit no earlier name took (RDONLY never does).
    if ((bits & value) != value || (remaining & value) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
    remaining &= ~value;
  }
  // Bits that no name covers, e.g. 0x40000 in 0x40601, follow the names as one hex number.
  if (remaining != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", remaining);
  }
  return out;
}

}  // namespace

std::string debug_string(OpenFlags flags, bool pretty) {
  if (pretty) return fmt::format("OpenFlags(\n    {},\n)", contents(flags.bits()));
  return fmt::format("OpenFlags({})", contents(flags.bits()));
}

}  // namespace kivo::core
