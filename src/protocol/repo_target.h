#pragma once
// The revision an open repository follows: a change by its id, or a bookmark by its name.
// Building one from user options (and its error) belongs to the data layer's configuration.

#include <string>
#include <variant>

#include "protocol/ids.h"

namespace kivo::protocol {

struct RepoTarget {
  struct Change {
    ChangeId id;
    bool operator==(const Change&) const = default;
  };
  // The name as given: not checked, possibly empty.
  struct Bookmark {
    std::string name;
    bool operator==(const Bookmark&) const = default;
  };

  std::variant<Change, Bookmark> v;

  static RepoTarget change(ChangeId id) { return RepoTarget{Change{id}}; }
  static RepoTarget bookmark(std::string name) { return RepoTarget{Bookmark{std::move(name)}}; }

  bool operator==(const RepoTarget&) const = default;
};

// Change(ChangeId([..])) or Bookmark("name"), as spans record a revision.
std::string debug_string(const RepoTarget& target, bool pretty = false);

}  // namespace kivo::protocol
