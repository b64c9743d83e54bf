// KivoData::ls_repos, get_repo and fetch_org_repos over the REST listing, against the fake
// service, with the repository-list cache on the test's clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/data_fixture_test_util.h"
#include "data/kivo_data.h"

namespace kivo::data {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::text;

// Five repositories of "acme" listed two per page.
class RepoListingTest : public testing::DataTest {
 protected:
  // Starts the fake service with two repositories per page and adds r1 to r4 beside "demo", so a
  // full listing of "acme" takes three ListRepos requests for five repositories. Clearing the
  // journal afterwards leaves only the test's own requests to count. The tests check listing
  // order, the cache lifetime on the test clock, exact-name lookup, and that failures are never
  // stored.
  void SetUp() override {
    fake::FakeServiceOptions options;
    options.store.default_repo_page_size = 2;
    start_service(options);
    for (const char* name : {"r1", "r2", "r3", "r4"}) {
      ASSERT_TRUE(fake_->store().create_repo("acme", name, std::string("b-") + name).ok());
    }
    control().clear_journal();
  }

  // Each full listing of "acme" adds 3: five repositories at two per page.
  std::size_t listings() { return control().journal("ListRepos").size(); }
};

// Keeps the list's order so it can be compared element by element.
std::vector<std::string> names_of(const RepoList& list) {
  std::vector<std::string> names;
  for (const RepoSummary& r : list) names.push_back(r.name);
  return names;
}

TEST_F(RepoListingTest, ListsEveryPageInOrderAndKeepsTheListForItsLifetime) {
  auto data = make_data();
  auto repos = data->ls_repos("acme");
  ASSERT_TRUE(repos.ok()) << text(repos.error());
  EXPECT_THAT(names_of(*repos), ElementsAre("demo", "r1", "r2", "r3", "r4"));
  // Index 2 is r2, whose bookmark "b-r2" was built in SetUp.
  EXPECT_EQ((*repos)[2], (RepoSummary{"r2", "b-r2"}));
  auto requests = control().journal("ListRepos");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].object, "/v1/acme/repos");
  // The later pages carry the cursor handed back by the page before.
  EXPECT_THAT(requests[1].object, StartsWith("/v1/acme/repos?cursor="));

  // At 299 s the list is still live, so this ls_repos and both get_repo calls below are answered
  // from the cache.
  now_ += std::chrono::seconds(299);
  EXPECT_TRUE(data->ls_repos("acme").ok());
  auto r3 = data->get_repo("acme", "r3");
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->default_bookmark, "b-r3");
  // Names must match exactly, so "R3" is not found, and no new listing is made.
  auto wrong_case = data->get_repo("acme", "R3");
  ASSERT_FALSE(wrong_case.ok());
  EXPECT_EQ(text(wrong_case.error()), "repo 'acme/R3' not found");
  EXPECT_EQ(listings(), 3u);

  now_ += std::chrono::seconds(1);  // 300 s after the store: expired
  EXPECT_TRUE(data->get_repo("acme", "r1").ok());
  // The expired entry forces a full relisting: 3 + 3 = 6.
  EXPECT_EQ(listings(), 6u);
}

TEST_F(RepoListingTest, AnEmptyOrganisationIsCachedLikeAnyOther) {
  fake_->store().add_org("empty", testing::kApiKey);
  auto data = make_data();
  data->add_org_sync("empty", service_client(), std::nullopt);
  auto repos = data->ls_repos("empty");
  ASSERT_TRUE(repos.ok());
  EXPECT_TRUE(repos->empty());
  EXPECT_TRUE(data->ls_repos("empty").ok());
  // One page covers the empty organisation; the second ls_repos is served from the cache.
  ASSERT_EQ(listings(), 1u);
  EXPECT_EQ(control().journal("ListRepos")[0].object, "/v1/empty/repos");
}

TEST_F(RepoListingTest, FailuresAreReportedAndNeverCached) {
  auto data = make_data();
  auto unknown = data->ls_repos("other");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(text(unknown.error()), "org 'other' not found");
  // An unregistered organisation fails before any request is sent.
  EXPECT_EQ(listings(), 0u);

  // The service does not know the organisation on the second page: nothing of the first is kept.
  control().script("ListRepos", fake::FaultAction::delay_by(std::chrono::milliseconds(0)));
  control().script("ListRepos", fake::FaultAction::http_reply(404, R"({"error":"gone"})"));
  auto gone = data->fetch_org_repos("acme");
  ASSERT_FALSE(gone.ok());
  // The 404 on the second page turns into OrgNotFound, and the first page is thrown away.
  EXPECT_EQ(text(gone.error()), "org 'acme' not found");

  control().script("ListRepos", fake::FaultAction::http_reply(500, R"({"error":"boom"})"));
  auto server = data->ls_repos("acme");
  ASSERT_FALSE(server.ok());
  // A 500 is wrapped with the operation and the organisation name as context.
  const auto& ctx = std::get<ErrorWithContext>(server.error().v);
  EXPECT_EQ(ctx.context.op, "list_repos");
  EXPECT_EQ(ctx.context.resource, "acme");
  EXPECT_THAT(text(server.error()), StartsWith("list_repos on acme: "));
  EXPECT_THAT(text(server.error()), HasSubstr("500"));

  // The failures stored nothing, so the retry starts again at the first page without a cursor and
  // gets all five repositories.
  const std::size_t before = listings();
  auto retried = data->ls_repos("acme");
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->size(), 5u);
  EXPECT_EQ(control().journal("ListRepos")[before].object, "/v1/acme/repos");
}

}  // namespace
}  // namespace kivo::data
