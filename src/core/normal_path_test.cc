/*
 * Tests NormalPath by building every case with both the strict and the lenient form and checking
 * either the error text or the components joined by "|". For each success it also checks that
 * text(), operator[], head, joined and tail match slices rebuilt on their own from strings(). The
 * lenient map replaces the expected result only where ".." at the root makes the two forms differ.
 */
#include "core/normal_path.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kivo::core {
namespace {

// Reference join for the slice checks: parts[from, to) joined by "/" with none before, "" when
// from == to; e.g. ({"a","b","c"}, 1, 3) gives "b/c".
std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) out += (k > from ? "/" : "") + parts[k];
  return out;
}

// Paths normal as written are viewed, all others rebuilt: both must split alike, fail alike (the
// first error met left to right), and slice alike, past the components kept inline too.
TEST(NormalPathTest, WrittenAndRebuiltPathsSplitAndSliceAlike) {
  // Twenty components, more than the sixteen starts kept inline, so start() must also read the
  // overflow vector; "/x/.." + deep + "/" gives the same components through the rebuild.
  std::string deep;
  std::vector<std::string> deep_parts;
  for (int k = 0; k < 20; ++k) {
    deep_parts.push_back(fmt::format("c{}", k));
    deep += "/" + deep_parts.back();
  }
  const struct {
    std::string path;
    std::string strict;  // components joined by "|", or the error
  } cases[] = {
      {"/", ""},
      {"/a", "a"},
      {"/acme/repo/d/f.txt", "acme|repo|d|f.txt"},
      {"/a/.../..b/.c/b..", "a|...|..b|.c|b.."},
      {"//a//b/", "a|b"},
      {"/a/./b/../c/", "a|c"},
      {"/a/b/..", "a"},
      {"/a/b/.", "a|b"},
      {"/..", "invalid argument: cannot navigate above root directory"},
      {"/a/../../b", "invalid argument: cannot navigate above root directory"},
      {"/../\xff", "invalid argument: cannot navigate above root directory"},
      {"/\xff/../a", "invalid argument: invalid UTF-8 in path component"},
      {"/a/\xff", "invalid argument: invalid UTF-8 in path component"},
      {"/a/\xc3\xa9", "a|\xc3\xa9"},
      {"a/b", "invalid argument: path must be absolute, got 'a/b'"},
      {"", "invalid argument: path must be absolute, got ''"},
      {deep, fmt::format("{}", fmt::join(deep_parts, "|"))},
      {"/x/.." + deep + "/", fmt::format("{}", fmt::join(deep_parts, "|"))},
  };
  // The lenient form passes over ".." at the root.
  const std::map<std::string, std::string> lenient = {
      {"/..", ""},
      {"/a/../../b", "b"},
      {"/../\xff", "invalid argument: invalid UTF-8 in path component"},
  };
  for (const auto& c : cases) {
    for (const bool strict : {true, false}) {
      const auto made = strict ? NormalPath::strict(c.path) : NormalPath::lenient(c.path);
      // "/../\xff" shows the order of errors: strict fails at ".." before it reaches the bad
      // component, while lenient passes over ".." and then fails on it.
      const auto differs = lenient.find(c.path);
      // A strict run always expects c.strict; a lenient run expects the map's entry when there is
      // one, e.g. "b" for "/a/../../b".
      const std::string& expected = strict || differs == lenient.end() ? c.strict : differs->second;
      if (!made.ok()) {
        EXPECT_EQ(fmt::format("{}", made.error()), expected) << c.path << " strict " << strict;
        continue;
      }
      const NormalPath& p = made.value();
      const std::vector<std::string> parts = p.strings();
      EXPECT_EQ(fmt::format("{}", fmt::join(parts, "|")), expected)
          << c.path << " strict " << strict;
      ASSERT_EQ(p.size(), parts.size());
      EXPECT_EQ(p.text(), "/" + joined(parts, 0, parts.size())) << c.path;
      // k runs up to parts.size() inclusive, so the end is checked too: head(size) is the whole
      // text and tail(size) is "".
      for (std::size_t k = 0; k <= parts.size(); ++k) {
        if (k < parts.size()) {
          EXPECT_EQ(p[k], parts[k]) << c.path << " " << k;
        }
        EXPECT_EQ(p.head(k), "/" + joined(parts, 0, k)) << c.path << " " << k;
        EXPECT_EQ(p.joined(k), joined(parts, 0, k)) << c.path << " " << k;
        EXPECT_EQ(p.tail(k), joined(parts, k, parts.size())) << c.path << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace kivo::core
