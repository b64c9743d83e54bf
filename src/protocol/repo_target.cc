/*
 * Renders a RepoTarget as Change(...) around the id's own debug text, or Bookmark("...") with the
 * name quoted.
 */
#include "protocol/repo_target.h"

#include "support/text.h"

namespace kivo::protocol {

std::string debug_string(const RepoTarget& target, bool pretty) {
  if (const auto* change = std::get_if<RepoTarget::Change>(&target.v)) {
    return support::DebugTuple("Change", pretty).field(debug_string(change->id, pretty)).finish();
  }
  // Not a Change, so the variant holds a Bookmark and std::get cannot throw here.
  const auto& bookmark = std::get<RepoTarget::Bookmark>(target.v);
  return support::DebugTuple("Bookmark", pretty)
      .field(support::debug_quoted(bookmark.name))
      .finish();
}

}  // namespace kivo::protocol
