#pragma once
// The modes of repository entries, in the two forms the service uses. The forms never mix: a tree
// entry's mode is hashed into its tree as the service reports it, and an operation carries the
// octal file mode. Every mode and permission the system gives a node is named here.

#include <cstdint>

namespace kivo::protocol {

// A tree entry's mode as the service reports it: the digits of the octal mode read as a decimal
// number (100644 stands for 0o100644). Trees built here carry it untranslated, so that their
// hashes are the service's.
namespace tree_mode {
inline constexpr std::uint32_t kFile = 100644;
inline constexpr std::uint32_t kExec = 100755;
inline constexpr std::uint32_t kLink = 120000;
inline constexpr std::uint32_t kDir = 40000;
inline constexpr std::uint32_t kSubmodule = 160000;
}  // namespace tree_mode

// Octal modes: the file mode of the create and set-mode operations, and the permission bits a
// node reports.
namespace file_mode {
inline constexpr std::uint32_t kFile = 0100644;  // a regular file, rw-r--r--
inline constexpr std::uint32_t kExec = 0100755;  // an executable file, rwxr-xr-x
inline constexpr std::uint16_t kFilePerm = 0644;
inline constexpr std::uint16_t kExecPerm = 0755;
inline constexpr std::uint16_t kDirPerm = 0755;
inline constexpr std::uint16_t kLinkPerm = 0777;
// Any of these bits asked for makes a file executable.
inline constexpr std::uint32_t kExecBits = 0111;
}  // namespace file_mode

}  // namespace kivo::protocol
