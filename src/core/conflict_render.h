#pragma once
// The line-level N-way merge of a conflicted file's terms into one text with marker blocks.
// Pure functions over byte strings; no locks, no I/O.
//
// The terms alternate add 1, remove 1, add 2, ..., the last add. Lines (each with its own line
// break) of the first remove are the anchor: a line of it that every other term keeps (by a
// longest common subsequence against that remove) is stable and written once. Between stable
// lines every term has a chunk; chunks resolve when, after cancelling each remove against an
// equal add, one add is left or all adds left are equal. Each chunk that does not resolve becomes
// one block "conflict I of N" that writes every term whole: side #1, base (or base #j when there
// are several removes), side #2, ..., the last side.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kivo::core {

// The shortest marker; lengthened past any run of one marker character that starts a term's line.
inline constexpr std::size_t kConflictMarkerLen = 7;
// Above this many cells (lines of the anchor times lines of a term, after the common head and
// tail are set aside) a term's middle is taken as changed as a whole instead of being compared
// line by line: the merge then shows a larger block, never a wrong one.
inline constexpr std::uint64_t kConflictLcsCellLimit = 16ULL << 20;

// Why terms could not be rendered.
struct ConflictShapeError {
  std::size_t adds = 0;
  std::size_t removes = 0;
};

// The rendered text. Fails when there is no add or the adds are not one more than the removes.
// Marker lines end in "\r\n" when the first line break of the terms (in term order) follows a
// carriage return, else in "\n"; a term chunk that does not end in a line break gets one before
// the next marker line.
support::Result<std::string, ConflictShapeError> render_conflict(
    std::span<const std::string_view> adds, std::span<const std::string_view> removes);

}  // namespace kivo::core
