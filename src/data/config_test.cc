/*
 * Tests the configuration helpers: how repo_target_from_options maps a bookmark and a change id to
 * a target or an error, byte-exact membership in MountedRepos, every default of
 * FsConfig::defaults() and its dependence on TMPDIR, that with_repos touches only the
 * organisations, and that neither debug form ever shows an API key. The TMPDIR tests change the
 * process environment, so they set it just around the defaults() call they need.
 */
#include "data/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kivo::data {
namespace {

using protocol::RepoTarget;

// Each case expects either a target or an error, never both. An empty error string means the call
// must succeed.
TEST(RepoTargetFromOptions, Cases) {
  // The test expects a change id of 32 'z' characters to parse to a default-constructed ChangeId.
  const std::string zeros(32, 'z');
  struct Case {
    std::optional<std::string> bookmark;
    std::optional<std::string> change_id;
    std::optional<RepoTarget> target;  // when it succeeds
    std::string error;                 // when it fails
  };
  // An empty bookmark is still a bookmark, because only std::nullopt means absent. A bookmark with
  // a change id fails before the change id is parsed, so even an invalid id gives the
  // mutual-exclusion error. Thirty characters give 15 bytes, one fewer than the 16 required.
  const Case cases[] = {
      {"main", "not-a-change-id", std::nullopt, "bookmark and change_id are mutually exclusive"},
      {"", std::nullopt, RepoTarget::bookmark(""), ""},
      {"feature/x", std::nullopt, RepoTarget::bookmark("feature/x"), ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, zeros, RepoTarget::change(protocol::ChangeId{}), ""},
      {std::nullopt, std::string(30, 'z'), std::nullopt,
       "invalid reverse-hex change ID '" + std::string(30, 'z') + "': expected 16 bytes, got 15"},
      {std::nullopt, "zzzzzAzzzzzzzzzzzzzzzzzzzzzzzzzz", std::nullopt,
       "invalid reverse-hex change ID 'zzzzzAzzzzzzzzzzzzzzzzzzzzzzzzzz': invalid character: A"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output, since every case runs in one test body.
    SCOPED_TRACE(::testing::PrintToString(c.bookmark) + " " +
                 ::testing::PrintToString(c.change_id));
    auto r = repo_target_from_options(c.bookmark, c.change_id);
    if (c.error.empty()) {
      // The error is printed only when a case that should succeed fails.
      ASSERT_TRUE(r.ok()) << fmt::format("{}", r.error());
      EXPECT_EQ(r.value(), c.target);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(fmt::format("{}", r.error()), c.error);
    }
  }
}

TEST(MountedRepos, Contains) {
  EXPECT_TRUE(MountedRepos::contains(std::nullopt, "anything"));
  // A present but empty set mounts nothing, unlike std::nullopt, which mounts everything.
  EXPECT_FALSE(MountedRepos::contains(MountedRepos{}, "anything"));
  const MountedRepos some{{"web", "api"}};
  EXPECT_TRUE(MountedRepos::contains(some, "web"));
  // Membership does not fold case and does not trim whitespace.
  EXPECT_FALSE(MountedRepos::contains(some, "Web"));
  EXPECT_FALSE(MountedRepos::contains(some, "web "));
}

TEST(FsConfig, Defaults) {
  ::setenv("TMPDIR", "/tmp/kivo-test-tmp", 1);
  // TMPDIR is set only for this call. The expected wal_dir shows that defaults() reads it at call
  // time.
  const FsConfig c = FsConfig::defaults();
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(c.prefetch.enabled);
  EXPECT_FALSE(c.prefetch.max_depth);
  EXPECT_EQ(c.prefetch.concurrency, 8u);
  EXPECT_EQ(c.prefetch.fill_ratio, 0.8);
  EXPECT_TRUE(std::holds_alternative<CacheMemoryConfig::Auto>(c.cache.memory.v));
  EXPECT_TRUE(std::holds_alternative<DiskCacheConfig::Disabled>(c.cache.disk.v));
  EXPECT_TRUE(c.orgs.empty());
  EXPECT_EQ(c.wal_dir, std::filesystem::path("/tmp/kivo-test-tmp/kivofs-wal"));
  EXPECT_EQ(c.wal_flush_idle, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal_flush_max_age, std::chrono::seconds(10));
  EXPECT_EQ(c.wal_sweep_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(c.wal_initial_size, 67108864u);
  // Only the scheme is checked, not the rest of either URL.
  EXPECT_EQ(c.api_base_url.rfind("https://", 0), 0u);
  EXPECT_EQ(c.vcs_url.rfind("https://", 0), 0u);
  // The uid and gid defaults are those of the running process.
  EXPECT_EQ(c.uid, ::getuid());
  EXPECT_EQ(c.gid, ::getgid());
  EXPECT_FALSE(c.read_only);
}

TEST(FsConfig, AnEmptyOrMissingTmpdirMeansTheSystemsTemporaryDirectory) {
  // Saves the caller's TMPDIR so it can be put back after both calls.
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", "", 1);
  const FsConfig empty = FsConfig::defaults();
  ::unsetenv("TMPDIR");
  const FsConfig missing = FsConfig::defaults();
  // Restored before the assertions run, so a failing expectation does not leave the environment
  // changed.
  if (previous) ::setenv("TMPDIR", previous->c_str(), 1);
  // Never the relative "kivofs-wal", which would land in whatever the working directory is.
  EXPECT_EQ(empty.wal_dir, std::filesystem::path("/tmp/kivofs-wal"));
  EXPECT_EQ(missing.wal_dir, std::filesystem::path("/tmp/kivofs-wal"));
}

// Changes read_only between the two with_repos calls to show that the second call keeps it.
TEST(FsConfig, WithReposReplacesTheOrganisations) {
  FsConfig c = FsConfig::defaults().with_repos(
      {OrgConfig{"a", {}, ApiKey("k1"), {}}, OrgConfig{"b", {}, ApiKey("k2"), {}}});
  c.read_only = true;
  // with_repos takes an rvalue, so the configuration is moved into the call and the result
  // assigned back.
  c = std::move(c).with_repos({OrgConfig{"c", {}, ApiKey("k3"), {}}});
  ASSERT_EQ(c.orgs.size(), 1u);
  EXPECT_EQ(c.orgs[0].name, "c");
  EXPECT_TRUE(c.read_only);
}

TEST(FsConfig, DebugFormNeverShowsTheApiKey) {
  FsConfig c =
      FsConfig::defaults().with_repos({OrgConfig{"acme",
                                                 {RepoConfig{"web", RepoTarget::bookmark("main")}},
                                                 ApiKey("sk-very-secret"),
                                                 MountedRepos{{"web"}}}});
  // Both the compact and the pretty debug form must hide the key and show the redaction marker.
  for (bool pretty : {false, true}) {
    const std::string text = debug_string(c, pretty);
    EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
    EXPECT_NE(text.find("ApiKey(<redacted>)"), std::string::npos);
  }
  // A repository target shows as an optional holding the bookmark variant.
  EXPECT_NE(debug_string(c).find("Some(Bookmark(\"main\"))"), std::string::npos);
}

}  // namespace
}  // namespace kivo::data
