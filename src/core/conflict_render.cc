#include "core/conflict_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace kivo::core {

namespace {

// The lines of `text`, each with its line break; the last one may have none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// For each line of `a`, the index of the line of `b` it is matched with by a longest common
// subsequence, or -1.
std::vector<std::ptrdiff_t> match_lines(const std::vector<std::string_view>& a,
                                        const std::vector<std::string_view>& b) {
  std::vector<std::ptrdiff_t> match(a.size(), -1);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    match[head] = static_cast<std::ptrdiff_t>(head);
    ++head;
  }
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    match[a.size() - 1 - tail] = static_cast<std::ptrdiff_t>(b.size() - 1 - tail);
    ++tail;
  }
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  if (n == 0 || m == 0 || static_cast<std::uint64_t>(n) * m > kConflictLcsCellLimit) return match;
  // lcs[i][j]: the common subsequence length of the middles from i and j on.
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) =
          a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[head + i] == b[head + j]) {
      match[head + i] = static_cast<std::ptrdiff_t>(head + j);
      ++i;
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  return match;
}

// One term as lines, with the byte offset of each line start (and of the end) so that a run of
// lines is a view into the text.
struct Term {
  std::string_view text;
  std::vector<std::string_view> lines;
  std::vector<std::size_t> starts;

  explicit Term(std::string_view t) : text(t), lines(split_lines(t)) {
    std::size_t at = 0;
    for (std::string_view l : lines) {
      starts.push_back(at);
      at += l.size();
    }
    starts.push_back(at);
  }
  std::string_view chunk(std::size_t from, std::size_t to) const {
    return text.substr(starts[from], starts[to] - starts[from]);
  }
};

// The chunk a region resolves to, or none when it stays conflicted.
std::optional<std::string_view> resolve(std::vector<std::string_view> adds,
                                        std::vector<std::string_view> removes) {
  for (std::string_view r : removes) {
    auto it = std::find(adds.begin(), adds.end(), r);
    if (it == adds.end()) continue;
    adds.erase(it);
  }
  // A remove with no equal add stays; it cannot cancel anything else.
  if (adds.empty()) return std::nullopt;
  if (std::all_of(adds.begin(), adds.end(), [&](std::string_view a) { return a == adds[0]; })) {
    return adds[0];
  }
  return std::nullopt;
}

struct Piece {
  std::string_view text;                // resolved text, when `sides` is empty
  std::vector<std::string_view> sides;  // a conflict: add 1, remove 1, add 2, ..., the last add
};

}  // namespace

support::Result<std::string, ConflictShapeError> render_conflict(
    std::span<const std::string_view> adds, std::span<const std::string_view> removes) {
  if (adds.empty() || adds.size() != removes.size() + 1) {
    return support::Err{ConflictShapeError{adds.size(), removes.size()}};
  }
  if (removes.empty()) return std::string(adds[0]);

  // The terms in conflict order: add 1, remove 1, add 2, ...
  std::vector<Term> terms;
  for (std::size_t i = 0; i < adds.size(); ++i) {
    terms.emplace_back(adds[i]);
    if (i < removes.size()) terms.emplace_back(removes[i]);
  }
  const std::size_t anchor = 1;  // the first remove
  const Term& base = terms[anchor];

  std::string_view eol = "\n";
  for (const Term& t : terms) {
    const std::size_t nl = t.text.find('\n');
    if (nl == std::string_view::npos) continue;
    if (nl > 0 && t.text[nl - 1] == '\r') eol = "\r\n";
    break;
  }

  std::vector<std::vector<std::ptrdiff_t>> matches(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (t != anchor) matches[t] = match_lines(base.lines, terms[t].lines);
  }

  std::vector<Piece> pieces;
  std::vector<std::size_t> pos(terms.size(), 0);  // where each term's current region begins
  auto region = [&](const std::vector<std::size_t>& until) {
    std::vector<std::string_view> a, r;
    Piece p;
    bool all_empty = true;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const std::string_view c = terms[t].chunk(pos[t], until[t]);
      all_empty = all_empty && c.empty();
      (t % 2 == 0 ? a : r).push_back(c);
      p.sides.push_back(c);
    }
    if (all_empty) return;
    if (auto resolved = resolve(std::move(a), std::move(r))) {
      if (!resolved->empty()) pieces.push_back(Piece{*resolved, {}});
      return;
    }
    pieces.push_back(std::move(p));
  };
  std::vector<std::size_t> until(terms.size());
  for (std::size_t i = 0; i < base.lines.size(); ++i) {
    bool stable = true;
    for (std::size_t t = 0; t < terms.size() && stable; ++t) {
      if (t == anchor) continue;
      stable = matches[t][i] >= 0;
    }
    if (!stable) continue;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      until[t] = t == anchor ? i : static_cast<std::size_t>(matches[t][i]);
    }
    region(until);
    pieces.push_back(Piece{base.lines[i], {}});
    for (std::size_t t = 0; t < terms.size(); ++t) pos[t] = until[t] + 1;
  }
  for (std::size_t t = 0; t < terms.size(); ++t) until[t] = terms[t].lines.size();
  region(until);

  // Markers longer than any run of a marker character that begins a line of a conflict's term.
  std::size_t len = kConflictMarkerLen;
  std::size_t total = 0;
  for (const Piece& p : pieces) {
    if (p.sides.empty()) continue;
    ++total;
    for (std::string_view side : p.sides) {
      for (std::string_view line : split_lines(side)) {
        if (line.empty() || std::string_view("<>+-").find(line[0]) == std::string_view::npos) {
          continue;
        }
        const std::size_t run = std::min(line.find_first_not_of(line[0]), line.size());
        if (run >= len) len = run + 1;
      }
    }
  }

  std::string out;
  std::size_t index = 0;
  auto marker = [&](char c, std::string_view label) {
    if (!out.empty() && out.back() != '\n') out += eol;
    out.append(len, c);
    out += ' ';
    out += label;
    out += eol;
  };
  for (const Piece& p : pieces) {
    if (p.sides.empty()) {
      out += p.text;
      continue;
    }
    ++index;
    marker('<', fmt::format("conflict {} of {}", index, total));
    for (std::size_t t = 0; t < p.sides.size(); ++t) {
      if (t % 2 == 0) {
        marker('+', fmt::format("side #{}", t / 2 + 1));
      } else {
        marker('-', removes.size() == 1 ? std::string("base") : fmt::format("base #{}", t / 2 + 1));
      }
      out += p.sides[t];
    }
    marker('>', fmt::format("conflict {} of {} ends", index, total));
  }
  return out;
}

}  // namespace kivo::core
