/*
 * Checks the debug text of both RepoTarget forms, compact and pretty, including how bookmark names
 * are quoted and escaped and how a pretty change id nests.
 */
#include "protocol/repo_target.h"

#include <gtest/gtest.h>

namespace kivo::protocol {
namespace {

TEST(RepoTarget, DebugForms) {
  // Setting only bytes 0 and 15 makes the expected text show both ends of the 16-byte id, in
  // order.
  ChangeId::Bytes bytes{};
  bytes[0] = 1;
  bytes[15] = 255;
  struct Case {
    RepoTarget target;
    bool pretty;
    std::string expected;
  };
  const Case cases[] = {
      {RepoTarget::change(ChangeId(bytes)), false,
       "Change(ChangeId([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255]))"},
      {RepoTarget::bookmark("main"), false, "Bookmark(\"main\")"},
      {RepoTarget::bookmark(""), false, "Bookmark(\"\")"},
      {RepoTarget::bookmark("a\"b\\c\nd"), false, "Bookmark(\"a\\\"b\\\\c\\nd\")"},
      {RepoTarget::bookmark("main"), true, "Bookmark(\n    \"main\",\n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.target, c.pretty), c.expected);
}

TEST(RepoTarget, PrettyChangeNestsTheIdList) {
  const std::string text = debug_string(RepoTarget::change(ChangeId()), true);
  // The first 32 characters are three lines, each nested level indented four more spaces: 8 for
  // "Change(\n", 14 for the ChangeId line, 10 for the bracket line.
  EXPECT_EQ(text.substr(0, 32), "Change(\n    ChangeId(\n        [\n");
  // A default ChangeId ends in 0, and pretty output puts a trailing comma after every item, the
  // last one included.
  const std::string tail = "            0,\n        ],\n    ),\n)";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace kivo::protocol
