#pragma once
// A tree object of the fake store: its entries in git's order, kept in shared immutable runs.
// An edit makes the new version by sharing every run it does not touch and rebuilding the one it
// does, and the id is hashed by streaming each run's body, written once when the run is made, so
// that an edit in a directory of 10,000 entries copies and formats a run, not the directory.
// The digest's state is kept every few runs: an edit that leaves the body's size as it was (new
// content of a file) hashes again from the mark before its runs only, as the header and every
// byte before are the old tree's. An edit that changes the size changes the header, the first
// bytes hashed, and hashes the whole body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "object_id.h"

namespace kivo::fake {

// Modes in the service's form: git's octal mode text read as a decimal number.
inline constexpr std::uint32_t kModeFile = 100644;
inline constexpr std::uint32_t kModeExec = 100755;
inline constexpr std::uint32_t kModeLink = 120000;
inline constexpr std::uint32_t kModeDir = 40000;

struct TreeEntry {
  std::string name;
  std::uint32_t mode = kModeFile;
  Oid oid{};
};

// Git's order of two names: a directory's name compares as if it ended with '/'.
int git_compare(std::string_view a, bool a_dir, std::string_view b, bool b_dir);
inline bool git_less(const TreeEntry& a, const TreeEntry& b) {
  return git_compare(a.name, a.mode == kModeDir, b.name, b.mode == kModeDir) < 0;
}

class Tree {
 public:
  // Entries taken in the order given (the caller's, git's for every tree the store makes).
  explicit Tree(std::vector<TreeEntry> entries = {});

  std::size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
  bool empty() const { return size() == 0; }
  const TreeEntry& operator[](std::size_t i) const;
  std::vector<TreeEntry> entries() const;

  template <class F>
  void for_each(F&& f) const {
    for (const auto& run : runs_) {
      for (const TreeEntry& e : run->entries) f(e);
    }
  }

  // The position of the first entry for which `before` is false; `before` must hold for a prefix
  // of the entries and not after it.
  template <class Before>
  std::size_t partition_point(Before before) const {
    std::size_t lo = 0, hi = runs_.size();
    while (lo < hi) {  // the first run whose last entry is not before
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(runs_[mid]->entries.back()))
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == runs_.size()) return size();
    const auto& entries = runs_[lo]->entries;
    std::size_t i = 0, n = entries.size();
    while (i < n) {
      const std::size_t mid = i + (n - i) / 2;
      if (before(entries[mid]))
        i = mid + 1;
      else
        n = mid;
    }
    return start(lo) + i;
  }

  // This tree with the entry at `removed` left out (none when it is size()) and `added`, when
  // given, put before the entry at `at` (at the end when `at` is size()). Positions are this
  // tree's; `at` == `removed` puts `added` in the removed entry's place.
  Tree edited(std::size_t removed, std::size_t at, std::optional<TreeEntry> added) const;

  // git's id: SHA-1 over "tree <size>\0" and the entries' "<mode> <name>\0<20-byte id>".
  const Oid& id() const { return id_; }

 private:
  struct Run {
    std::vector<TreeEntry> entries;  // never empty
    std::string body;                // the entries' part of the tree's body
  };
  static std::shared_ptr<const Run> make_run(std::vector<TreeEntry> entries);
  // Appends `entries` as runs of at most kRun entries.
  void append_runs(std::vector<TreeEntry> entries);
  std::size_t start(std::size_t run) const { return run == 0 ? 0 : ends_[run - 1]; }
  std::size_t run_of(std::size_t position) const;
  // Hashes the body from the mark `kept` - 1 on (from the header when `kept` is 0), keeping marks_
  // [0, kept), which must be this tree's own, and making the rest; then sets id_.
  void seal(std::size_t kept);

  // Entries per run: an edit copies about n / kRun pointers and kRun entries.
  static constexpr std::size_t kRun = 128;
  // Runs between two marks: an edit hashes at most this many runs before its own again.
  static constexpr std::size_t kMarkEvery = 4;

  std::vector<std::shared_ptr<const Run>> runs_;
  std::vector<std::size_t> ends_;  // entries up to the end of each run
  std::size_t body_size_ = 0;
  // marks_[i]: the digest after the header and the runs before run i * kMarkEvery; shared by the
  // trees that have the same size and those runs.
  std::vector<std::shared_ptr<const ObjectHasher>> marks_;
  Oid id_{};
};

}  // namespace kivo::fake
