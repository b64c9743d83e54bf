#pragma once
// Source file names as error and panic texts show them: relative to the project's root, so that no
// text names the directory the build ran in (the debug information keeps the full names).

#include <string_view>

namespace kivo::support {

// `file` (a std::source_location's file name) without the project root it was compiled under;
// a name outside the project (a system header) is returned as it is.
std::string_view source_path(std::string_view file);

}  // namespace kivo::support
