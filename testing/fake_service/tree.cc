/*
 * Implements git's ordering of entry names and the storage behind Tree. Entries are split into
 * shared runs of at most kRun entries, each with its serialized body built once; ends_ holds
 * cumulative entry counts, so a position is found by binary search. seal streams the run bodies
 * into a hasher after the header, keeps a copy of the hasher state at the start of every
 * kMarkEvery-th run, and sets the id. edited rebuilds only the runs an edit touches, shares the
 * rest, and reuses marks when the body size is unchanged. Construction and every edit end in seal,
 * so id_ matches runs_.
 */
#include "tree.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

namespace kivo::fake {

namespace {

// The key's byte at `i`: the name's, then the '/' of a directory, then nothing (-1).
int key_at(std::string_view name, bool dir, std::size_t i) {
  // The unsigned cast makes bytes of 0x80 and above sort after ASCII, as memcmp does.
  if (i < name.size()) return static_cast<unsigned char>(name[i]);
  // -1 sorts below every byte, so a name that ends first sorts first.
  return i == name.size() && dir ? '/' : -1;
}

}  // namespace

int git_compare(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
  const std::size_t common = std::min(a.size(), b.size());
  // Skipping memcmp for a zero length avoids passing it the data pointer of an empty view.
  if (common != 0) {
    if (int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  // One name is a prefix of the other: at most the '/' of a directory is left to compare.
  for (std::size_t i = common;; ++i) {
    // For example, a directory "a" against a file "a-": the first byte is equal, then '/' (47) is
    // greater than '-' (45), so the file sorts first.
    int x = key_at(a, a_dir, i), y = key_at(b, b_dir, i);
    if (x != y) return x < y ? -1 : 1;
    // Both keys ended at the same index, so the names and kinds are equal; the loop takes at most
    // two steps.
    if (x < 0) return 0;
  }
}

Tree::Tree(std::vector<TreeEntry> entries) {
  append_runs(std::move(entries));
  seal(0);
}

void Tree::seal(std::size_t kept) {
  marks_.resize(kept);
  std::size_t r = 0;
  std::optional<ObjectHasher> hasher;
  if (kept == 0) {
    // The header holds the full body size, which is known only after every run has been appended.
    hasher.emplace("tree", body_size_);
  } else {
    hasher.emplace(*marks_.back());
    // Resumes from the last kept mark, taken before run (kept - 1) * kMarkEvery; for example, kept
    // 2 resumes at run 4.
    r = (kept - 1) * kMarkEvery;
  }
  for (; r < runs_.size(); ++r) {
    // A mark is added only at a block start that has none yet, so kept marks are not duplicated;
    // with kept 2, run 4 is skipped and run 8 gets mark 2.
    if (r % kMarkEvery == 0 && r / kMarkEvery == marks_.size()) {
      marks_.push_back(std::make_shared<const ObjectHasher>(*hasher));
    }
    hasher->update(runs_[r]->body);
  }
  // Only the working hasher is finished; the marks stay as unfinished copies for later edits.
  id_ = hasher->finish();
}

std::shared_ptr<const Tree::Run> Tree::make_run(std::vector<TreeEntry> entries) {
  auto run = std::make_shared<Run>();
  std::size_t size = 0;
  // Upper bound per entry: up to 10 mode digits, a space, the name, a NUL and the id bytes.
  for (const TreeEntry& e : entries) size += 10 + 1 + e.name.size() + 1 + e.oid.size();
  run->body.reserve(size);
  char digits[10];
  for (const TreeEntry& e : entries) {
    auto end = std::to_chars(digits, digits + sizeof digits, e.mode).ptr;
    run->body.append(digits, end);
    run->body.push_back(' ');
    run->body.append(e.name);
    run->body.push_back('\0');
    // The id goes in as raw bytes, not hex.
    run->body.append(as_bytes(e.oid));
  }
  run->entries = std::move(entries);
  return run;
}

void Tree::append_runs(std::vector<TreeEntry> entries) {
  // Larger inputs split into chunks of kRun entries; for example, 300 entries give runs of 128,
  // 128 and 44.
  if (entries.size() <= kRun) {
    if (entries.empty()) return;
    const std::size_t n = entries.size();
    runs_.push_back(make_run(std::move(entries)));
    ends_.push_back(size() + n);
    body_size_ += runs_.back()->body.size();
    return;
  }
  for (std::size_t from = 0; from < entries.size(); from += kRun) {
    const std::size_t to = std::min(entries.size(), from + kRun);
    append_runs({std::make_move_iterator(entries.begin() + from),
                 std::make_move_iterator(entries.begin() + to)});
  }
}

std::size_t Tree::run_of(std::size_t position) const {
  // Gives the first run whose end exceeds `position`: with ends {128, 256}, position 128 is in run
  // 1, and size() maps to runs_.size().
  return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), position) -
                                  ends_.begin());
}

const TreeEntry& Tree::operator[](std::size_t i) const {
  const std::size_t run = run_of(i);
  return runs_[run]->entries[i - start(run)];
}

std::vector<TreeEntry> Tree::entries() const {
  std::vector<TreeEntry> out;
  out.reserve(size());
  for_each([&](const TreeEntry& e) { out.push_back(e); });
  return out;
}

Tree Tree::edited(std::size_t removed, std::size_t at, std::optional<TreeEntry> added) const {
  const std::size_t n = size();
  if (runs_.empty())
    return Tree(added ? std::vector<TreeEntry>{std::move(*added)} : std::vector<TreeEntry>{});
  // The runs holding the removed entry and the place of the added one are rebuilt; a place at
  // the end belongs to the last run.
  std::size_t first = runs_.size(), last = 0;
  auto cover = [&](std::size_t position) {
    // The clamp maps an append position equal to size() to the last run.
    const std::size_t run = std::min(run_of(position), runs_.size() - 1);
    first = std::min(first, run);
    last = std::max(last, run);
  };
  if (removed < n) cover(removed);
  if (added) cover(at);
  // Nothing is removed or added, so the tree is returned unchanged.
  if (first > last) return *this;
  Tree out;
  out.runs_.reserve(runs_.size() + 1);
  out.ends_.reserve(runs_.size() + 1);
  auto share = [&](std::size_t run) {
    out.runs_.push_back(runs_[run]);
    out.ends_.push_back(out.size() + runs_[run]->entries.size());
    out.body_size_ += runs_[run]->body.size();
  };
  for (std::size_t r = 0; r < first; ++r) share(r);
  std::vector<TreeEntry> rebuilt;
  rebuilt.reserve(ends_[last] - start(first) + 1);
  bool placed = !added;
  for (std::size_t r = first; r <= last; ++r) {
    std::size_t g = start(r);
    for (const TreeEntry& e : runs_[r]->entries) {
      // The added entry goes in before the removal check, so when `at` equals `removed` it takes
      // that entry's place.
      if (!placed && g == at) {
        rebuilt.push_back(std::move(*added));
        placed = true;
      }
      if (g != removed) rebuilt.push_back(e);
      ++g;
    }
  }
  if (!placed) rebuilt.push_back(std::move(*added));
  // The rebuilt entries may need one run more than before (129 entries make 128 and 1), which the
  // reserves above allow for.
  out.append_runs(std::move(rebuilt));
  for (std::size_t r = last + 1; r < runs_.size(); ++r) share(r);
  // With the size kept, the header and the runs before `first` are this tree's: so are the marks
  // up to the one at or before `first`.
  std::size_t kept = 0;
  if (out.body_size_ == body_size_) {
    // Equal sizes mean an identical header; with first 9, marks 0 to 2 are kept, and hashing
    // resumes at run 8.
    kept = std::min(marks_.size(), first / kMarkEvery + 1);
    out.marks_.assign(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  out.seal(kept);
  return out;
}

}  // namespace kivo::fake
