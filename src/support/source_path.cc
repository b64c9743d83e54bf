#include "support/source_path.h"

#include <source_location>

namespace kivo::support {

namespace {

// Every file of the project is compiled the same way (absolute names, or names relative to one
// build directory): the root is what precedes this file's own place in the tree.
constexpr std::string_view kSelf = "src/support/source_path.cc";

std::string_view project_root() {
  const std::string_view here = std::source_location::current().file_name();
  if (!here.ends_with(kSelf)) return {};
  return here.substr(0, here.size() - kSelf.size());
}

}  // namespace

std::string_view source_path(std::string_view file) {
  static const std::string_view root = project_root();
  if (root.empty() || !file.starts_with(root)) return file;
  return file.substr(root.size());
}

}  // namespace kivo::support
