#pragma once

#include <string>
#include <string_view>

namespace kivo::client {

// The quoted debug form of a text: double quotes around it, backslash escapes for quote,
// backslash, NUL, tab, CR and LF, and \u{..} for other control characters.
std::string quoted(std::string_view text);

}  // namespace kivo::client
