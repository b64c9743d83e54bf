// KivoData's ignore evaluation with per-directory ".gitignore"/".kivoignore" files read from a
// repository of the fake service, over the default global rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/data_fixture_test_util.h"
#include "data/kivo_data.h"
#include "support/capture_layer.h"

namespace kivo::data {
namespace {

using testing::entry_named;
using testing::tree_id;
namespace trace = support::trace;

constexpr char kRulesFixture[] = R"({
  "repos": [{"org": "acme", "name": "rules", "default_bookmark": "main",
             "changes": [{"label": "base",
                          "files": {".gitignore": "*.log\n!keep.log\n.direnv/\n[\nsecret.txt\r\n",
                                    ".kivoignore": "!important.log\n",
                                    "sub/.gitignore": "!sub.log\n*.tmp\n.kivoignore\n",
                                    "sub/.kivoignore": "",
                                    "caps/.GITIGNORE": "*\n",
                                    "dirgi/.gitignore/inner": "*\n"}}]}]
})";

class IgnoreTest : public testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    auto seeded = fake_->seed_fixture(kRulesFixture, testing::kApiKey);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    rules_id_ = seeded->front().id;
    data_ = make_data();
    ASSERT_TRUE(data_->ensure_repo_state("acme", "rules", std::nullopt).ok());
    root_ = *data_->list_tree("acme", "rules", *data_->resolve_root_tree("acme", "rules"));
  }

  std::vector<DirEntry> listing_of(const std::string& dir) {
    return *data_->list_tree("acme", "rules", tree_id(entry_named(root_, dir)));
  }
  void probe(const std::string& dir, const std::vector<DirEntry>& entries) {
    data_->probe_ignore_files("acme", "rules", dir, entries);
  }
  bool ignored(std::string_view path, bool is_dir = false) {
    return data_->is_ignored("acme", "rules", path, is_dir);
  }

  std::string rules_id_;
  std::shared_ptr<KivoData> data_;
  std::vector<DirEntry> root_;
};

TEST_F(IgnoreTest, NothingIsIgnoredUntilTheRepositoryIsProbed) {
  EXPECT_FALSE(ignored("x.swp"));
  EXPECT_FALSE(ignored("a.log"));
  probe("caps", listing_of("caps"));  // no ignore file there: the global rules apply from now on
  EXPECT_TRUE(ignored("x.swp"));
  EXPECT_FALSE(ignored(".kivoignore"));
  EXPECT_FALSE(ignored("caps/a.txt"));  // ".GITIGNORE" is not an ignore file
  EXPECT_FALSE(ignored("a.log"));
}

TEST_F(IgnoreTest, DeeperDirectoriesDecideFirstAndKivoignoreFollowsGitignore) {
  trace::ScopedCapture capture;
  probe("", root_);
  probe("sub", listing_of("sub"));
  probe("dirgi", listing_of("dirgi"));

  struct Case {
    std::string_view path;
    bool is_dir;
    bool ignored;
  } cases[] = {
      {"a.log", false, true},            // root .gitignore
      {"keep.log", false, false},        // re-included in the same file
      {"important.log", false, false},   // root .kivoignore overrides root .gitignore
      {".direnv", true, true},           // directory rule
      {".direnv/x/y.txt", false, true},  // ... and everything below it, through a parent
      {".direnv", false, false},         // a file of that name is not a directory
      {"secret.txt", false, true},       // a rule on a "\r\n" line
      {"sub/sub.log", false, false},     // sub's re-inclusion beats the root's *.log
      {"sub/other.log", false, true},    // the root's rule still reaches below
      {"sub/a.tmp", false, true},        // sub's own rule
      {"a.tmp", false, false},           // ... which does not reach above sub
      {"sub/.kivoignore", false, true},  // a per-directory rule beats the global "!.kivoignore"
      {".kivoignore", false, false},     // the global rules never ignore it
      {"x.swp", false, true},            // global default rules
      {"sub/deep/x.swp", false, true},
      {"dirgi/inner", false, false},  // a directory named ".gitignore" is not read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ignored(c.path, c.is_dir), c.ignored) << c.path;
  }

  auto loaded = capture->events_with_message("loaded per-dir ignore rules");
  ASSERT_EQ(loaded.size(), 2u);  // root and sub; sub's empty .kivoignore adds a newline only
  EXPECT_EQ(loaded[0].field_text("dir_path"), "");
  EXPECT_EQ(
      loaded[0].field_text("bytes"),
      std::to_string(std::string_view("*.log\n!keep.log\n.direnv/\n[\nsecret.txt\r\n").size() + 1 +
                     std::string_view("!important.log\n").size()));
  EXPECT_EQ(capture->count_events("non-utf8 ignore blob, skipping"), 0u);
}

TEST_F(IgnoreTest, AFileThatCannotBeUsedDoesNotStopTheOther) {
  auto bad = fake_->store().put_blob(rules_id_, std::string("\xff\xfe*.x\n"));
  auto good = fake_->store().put_blob(rules_id_, "*.y\n");
  ASSERT_TRUE(bad.ok() && good.ok());
  auto blob_entry = [](std::string name, const fake::Oid& id, std::uint64_t size) {
    return DirEntry{std::move(name), EntryObject{EntryObject::Blob{id}}, size, 100644,
                    EntryKind::File};
  };
  trace::ScopedCapture capture;
  probe("one", {blob_entry(".gitignore", *bad, 6), blob_entry(".kivoignore", *good, 4)});
  fake::Oid missing{};
  missing[0] = 1;
  probe("two", {blob_entry(".gitignore", missing, 3), blob_entry(".kivoignore", *good, 4)});

  auto non_utf8 = capture->events_with_message("non-utf8 ignore blob, skipping");
  ASSERT_EQ(non_utf8.size(), 1u);
  EXPECT_EQ(non_utf8[0].level, trace::Level::Warn);
  EXPECT_EQ(non_utf8[0].field_text("name"), ".gitignore");
  EXPECT_EQ(non_utf8[0].field_text("dir_path"), "one");
  EXPECT_EQ(non_utf8[0].field_text("err"), "invalid utf-8 at byte 0");
  auto unread = capture->events_with_message("failed to read ignore blob");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].field_text("dir_path"), "two");
  EXPECT_FALSE(ignored("one/a.x"));
  EXPECT_TRUE(ignored("one/a.y"));
  EXPECT_TRUE(ignored("two/a.y"));
}

TEST_F(IgnoreTest, ADirectoryIsProbedOncePerTracker) {
  trace::ScopedCapture capture;
  probe("", root_);
  probe("", root_);
  EXPECT_EQ(capture->count_events("loaded per-dir ignore rules"), 1u);
  auto tracker = data_->get_or_create_ignore_tracker("acme", "rules");
  EXPECT_TRUE(tracker->is_probed(""));
  EXPECT_TRUE(ignored("a.log"));

  data_->clear_ignore_tracker("acme", "rules");
  EXPECT_FALSE(ignored("a.log"));
  EXPECT_FALSE(ignored("x.swp"));
  EXPECT_TRUE(tracker->is_ignored("a.log", false));  // a detached tracker keeps working
  probe("", root_);
  EXPECT_EQ(capture->count_events("loaded per-dir ignore rules"), 2u);
  EXPECT_TRUE(ignored("a.log"));
  EXPECT_NE(data_->get_or_create_ignore_tracker("acme", "rules"), tracker);
}

}  // namespace
}  // namespace kivo::data
