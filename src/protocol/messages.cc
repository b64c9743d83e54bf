/*
 * Reads a tree entry's kind from its wire number and names each kind for debug output.
 */
#include "protocol/messages.h"

namespace kivo::protocol {

TreeEntryKind tree_entry_kind_from_i32(std::int32_t value) {
  // Only 0 to 4 are enumerators; any other number, such as 7 or -3, reads as Unspecified.
  return value >= 0 && value <= 4 ? static_cast<TreeEntryKind>(value) : TreeEntryKind::Unspecified;
}

std::string_view debug_string(TreeEntryKind kind) {
  switch (kind) {
    case TreeEntryKind::Unspecified:
      return "Unspecified";
    case TreeEntryKind::Blob:
      return "Blob";
    case TreeEntryKind::Tree:
      return "Tree";
    case TreeEntryKind::Commit:
      return "Commit";
    case TreeEntryKind::Symlink:
      return "Symlink";
  }
  // Reached only for a value outside the enumerators, which tree_entry_kind_from_i32 never
  // returns.
  return "Unspecified";
}

}  // namespace kivo::protocol
