/*
 * Checks render_conflict against whole expected texts: each case in a table names its terms and
 * the exact output, and a second test checks that terms of the wrong shape fail with their counts.
 * A failed render shows up both as its own failure and as a mismatch with an empty string.
 */
#include "core/conflict_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::core {
namespace {

// On an error, this records a failure and returns an empty string, so the case's comparison fails
// too instead of the test reading a value that is not there.
std::string render(std::vector<std::string_view> adds, std::vector<std::string_view> removes) {
  auto r = render_conflict(adds, removes);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::string();
}

TEST(ConflictRenderTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string_view> adds;
    std::vector<std::string_view> removes;
    std::string want;
  };
  // In the clean-merge case, base line "2" is kept by side #2 but not by side #1, so it is not
  // stable. Its region has adds {"A\n", "2\n"} and the remove "2\n"; the remove cancels the equal
  // add, leaving "A\n". In the marker case, "+++++++ x" starts with a run of 7, which is not below
  // the 7 of kConflictMarkerLen, so every marker grows to 8.
  const std::vector<Case> cases = {
      {"two sides, one hunk between agreeing lines",
       {"a\nx\nc\n", "a\ny\nc\n"},
       {"a\nb\nc\n"},
       "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nx\n------- base\nb\n+++++++ side #2\ny\n"
       ">>>>>>> conflict 1 of 1 ends\nc\n"},
      {"one side's change merges cleanly, the other hunk conflicts",
       {"1\nA\n3\n4\nX\n6\n", "1\n2\n3\n4\nY\n6\n"},
       {"1\n2\n3\n4\n5\n6\n"},
       "1\nA\n3\n4\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base\n5\n"
       "+++++++ side #2\nY\n>>>>>>> conflict 1 of 1 ends\n6\n"},
      {"two unresolved hunks numbered in file order",
       {"p\n1\nq\n2\nr\n", "p\n3\nq\n4\nr\n"},
       {"p\n0\nq\n0\nr\n"},
       "p\n<<<<<<< conflict 1 of 2\n+++++++ side #1\n1\n------- base\n0\n+++++++ side #2\n3\n"
       ">>>>>>> conflict 1 of 2 ends\nq\n<<<<<<< conflict 2 of 2\n+++++++ side #1\n2\n"
       "------- base\n0\n+++++++ side #2\n4\n>>>>>>> conflict 2 of 2 ends\nr\n"},
      {"both sides made the same change", {"a\nz\n", "a\nz\n"}, {"a\nb\n"}, "a\nz\n"},
      {"three sides over two bases",
       {"k\nA\n", "k\nB\n", "k\nC\n"},
       {"k\nO\n", "k\nP\n"},
       "k\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nA\n------- base #1\nO\n+++++++ side #2\nB\n"
       "------- base #2\nP\n+++++++ side #3\nC\n>>>>>>> conflict 1 of 1 ends\n"},
      {"CRLF terms get CRLF markers",
       {"a\r\nx\r\n", "a\r\ny\r\n"},
       {"a\r\nb\r\n"},
       "a\r\n<<<<<<< conflict 1 of 1\r\n+++++++ side #1\r\nx\r\n------- base\r\nb\r\n"
       "+++++++ side #2\r\ny\r\n>>>>>>> conflict 1 of 1 ends\r\n"},
      {"terms without a final line break",
       {"ours", "theirs"},
       {"bb"},
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\nours\n------- base\nbb\n+++++++ side #2\n"
       "theirs\n>>>>>>> conflict 1 of 1 ends\n"},
      {"a term line that looks like a marker lengthens the markers",
       {"+++++++ x\n", "y\n"},
       {"b\n"},
       "<<<<<<<< conflict 1 of 1\n++++++++ side #1\n+++++++ x\n-------- base\nb\n"
       "++++++++ side #2\ny\n>>>>>>>> conflict 1 of 1 ends\n"},
      {"a single add is the content", {"only\n"}, {}, "only\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.adds, c.removes), c.want) << c.name;
  }
}

// Each call breaks the rule that there is one more add than removes: none at all, two and two, and
// one add against two removes.
TEST(ConflictRenderTest, TermsOutOfShapeAreAnError) {
  std::vector<std::string_view> two = {"a", "b"};
  std::vector<std::string_view> none;
  EXPECT_FALSE(render_conflict(none, none).ok());
  EXPECT_FALSE(render_conflict(two, two).ok());
  auto r = render_conflict(std::span<const std::string_view>(two).first(1), two);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().adds, 1u);
  EXPECT_EQ(r.error().removes, 2u);
}

}  // namespace
}  // namespace kivo::core
