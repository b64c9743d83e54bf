// RepoWriter (core/repo_writer.h): the conflict table kept in step with a change's operations, and
// the end of a change whose directory never stopped moving.

#include "core/repo_writer.h"

#include <fmt/format.h>

#include <variant>

#include "support/overload.h"

namespace kivo::core {

void RepoWriter::follow_conflicts(std::string_view org, std::string_view repo,
                                  std::span<const data::TreeChange> changes) const {
  for (const data::TreeChange& change : changes) {
    std::visit(
        support::Overload{
            [&](const data::TreeChange::Put& c) { data_.forget_conflicts(org, repo, c.path); },
            [&](const data::TreeChange::Content& c) { data_.forget_conflicts(org, repo, c.path); },
            [&](const data::TreeChange::Remove& c) { data_.forget_conflicts(org, repo, c.path); },
            [&](const data::TreeChange::Move& c) { data_.move_conflicts(org, repo, c.from, c.to); },
            [](const data::TreeChange::Mode&) {}},
        change.v);
  }
}

data::InodeError RepoWriter::moved_too_often(std::uint64_t dir) {
  return data::InodeError(data::Fault::internal(fmt::format(
      "directory {} moved during each of {} attempts to change a name in it", dir, kMaxAttempts)));
}

}  // namespace kivo::core
