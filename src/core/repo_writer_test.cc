// RepoWriter against the fake service: the conflict table follows each kind of operation as the
// service's does, a change refused under the hold forks and sends nothing, and a change at a
// directory's place starts again where the directory moved to, a bounded number of times.

#include "core/repo_writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/core_fixture_test_util.h"
#include "core/kivo_ll_for_test.h"
#include "core/kivo_ll_state.h"
#include "data/object_ids.h"

namespace kivo::core {
namespace {

using protocol::RepoTarget;
using support::Err;
using support::Result;
using testing::CoreTest;
using Sent = RepoWriter::Sent;

class RepoWriterTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ll_.emplace(make_ll());
    (void)walk(*ll_, "acme/demo");
  }
  data::KivoData& data() { return ll_data(*ll_); }
  // A new change on "topic", followed: sub/b.txt is conflicted in it.
  void start_from_topic() {
    auto fork = ll_->new_change("acme", "demo", RepoTarget::bookmark("topic"));
    ASSERT_TRUE(fork.ok());
    // Its conflicts are known once it is switched to.
    ASSERT_TRUE(ll_->edit_change("acme", "demo", RepoTarget::change(fork.value())).ok());
    ASSERT_EQ(conflicted(), std::set<std::string>{"sub/b.txt"});
  }
  std::set<std::string> conflicted() {
    std::set<std::string> out;
    const auto table = data().conflict_table("acme", "demo");
    if (table) {
      for (const auto& [path, terms] : *table) out.insert(path);
    }
    return out;
  }
  // The conflicted paths of the followed change as the service reports them.
  std::set<std::string> conflicted_on_service() {
    const protocol::ChangeId change = ll_->current_change("acme", "demo").value().first;
    EXPECT_TRUE(data().edit_change("acme", "demo", RepoTarget::change(change)).ok());
    return conflicted();
  }
  Result<void, InodeError> run(
      const std::function<Result<Sent, InodeError>(data::WriteHandle&)>& send) {
    return RepoWriter(data()).change(
        "acme", "demo", send,
        [](const protocol::TreeId&, std::span<const data::TreeChange>) -> Result<void, InodeError> {
          return {};
        });
  }

  std::optional<KivoLL> ll_;
};

TEST_F(RepoWriterTest, TheConflictTableFollowsEachOperationAsTheServiceDoes) {
  const std::span<const std::uint8_t> content = testing::bytes_of("resolved");
  struct Case {
    const char* what;
    std::function<Result<Sent, InodeError>(data::WriteHandle&)> send;
    std::set<std::string> after;
  };
  const Case cases[] = {
      {"new content",
       [&](data::WriteHandle& h) {
         return RepoWriter::sent(
             h.modify_file("sub/b.txt", content),
             {data::TreeChange::Content{"sub/b.txt", data::blob_object_id(content), 8}});
       },
       {}},
      {"a new mode",
       [](data::WriteHandle& h) {
         return RepoWriter::sent(h.set_mode("sub/b.txt", protocol::file_mode::kExec),
                                 {data::TreeChange::Mode{"sub/b.txt", protocol::tree_mode::kExec}});
       },
       {"sub/b.txt"}},
      {"a move",
       [](data::WriteHandle& h) {
         return RepoWriter::sent(h.move_path("sub/b.txt", "moved.txt"),
                                 {data::TreeChange::Move{"sub/b.txt", "moved.txt"}});
       },
       {"moved.txt"}},
      {"a removal",
       [](data::WriteHandle& h) {
         return RepoWriter::sent(h.delete_path("sub/b.txt"),
                                 {data::TreeChange::Remove{"sub/b.txt"}});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_from_topic();
    ASSERT_TRUE(run(c.send).ok());
    EXPECT_EQ(conflicted(), c.after);
    EXPECT_EQ(conflicted_on_service(), c.after);
  }
}

TEST_F(RepoWriterTest, AChangeRefusedUnderTheHoldForksAndSendsNothing) {
  const auto change_before = ll_->current_change("acme", "demo").value().first;
  const std::uint64_t sent_before = fake_->control().call_count("ApplyOps");
  bool sent = false;
  auto changed = RepoWriter(data()).change(
      "acme", "demo",
      [](const data::WriteState&) -> Result<void, InodeError> { return Err{InodeError::Stale{1}}; },
      [&](data::WriteHandle&) -> Result<Sent, InodeError> {
        sent = true;
        return Err{InodeError::Stale{1}};
      },
      [](const protocol::TreeId&, std::span<const data::TreeChange>) -> Result<void, InodeError> {
        return {};
      });
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(std::holds_alternative<InodeError::Stale>(changed.error().v));
  EXPECT_FALSE(sent);
  EXPECT_EQ(ll_->current_change("acme", "demo").value().first, change_before);
  EXPECT_EQ(fake_->control().call_count("ApplyOps"), sent_before);
}

// A file made in "sub" by change_at, each attempt deciding at the place `place(attempt)` gives;
// `sent` gets the paths the sends made, `attempts` how many attempts ran.
class ChangeAtTest : public RepoWriterTest {
 protected:
  void SetUp() override {
    RepoWriterTest::SetUp();
    sub_ = walk(*ll_, "acme/demo/sub");
  }
  Result<void, InodeError> make_in_sub(const std::function<RepoLocation(int attempt)>& place,
                                       std::vector<std::string>& sent, int& attempts) {
    KivoLLState& state = ll_state(*ll_);
    return state.writer.change_at(
        state.locator, sub_.ino(), [&](RepoWriter::At& at) -> Result<void, InodeError> {
          const RepoLocation read = place(attempts++);
          return at.change(
              read,
              [&](data::WriteHandle& h) {
                const std::string path = read.path + "/made.txt";
                sent.push_back(path);
                return RepoWriter::sent(
                    h.create_file(path, protocol::file_mode::kFile),
                    {data::TreeChange::Put{path, protocol::tree_mode::kFile, data::EntryKind::File,
                                           data::blob_object_id({}), 0}});
              },
              [](const protocol::TreeId&,
                 std::span<const data::TreeChange>) -> Result<void, InodeError> { return {}; });
        });
  }
  RepoLocation where_sub() { return ll_state(*ll_).locator.where(sub_.ino()).value(); }

  InodeHandle sub_;
};

TEST_F(ChangeAtTest, AnAttemptWhoseDirectoryMovedMeanwhileStartsAgainWhereItLies) {
  const InodeHandle repo = walk(*ll_, "acme/demo");
  std::vector<std::string> sent;
  int attempts = 0;
  auto made = make_in_sub(
      [&](int attempt) {
        const RepoLocation read = where_sub();
        // The directory moves after the first attempt read its place: that attempt sends nothing.
        if (attempt == 0) {
          EXPECT_TRUE(ll_->rename(repo, "sub", repo, "moved").ok());
        }
        return read;
      },
      sent, attempts);
  ASSERT_TRUE(made.ok()) << fmt::format("{}", made.error());
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(sent, std::vector<std::string>{"moved/made.txt"});
}

TEST_F(ChangeAtTest, ADirectoryThatMovesAtEveryAttemptEndsTheChangeAfterTheBound) {
  const std::uint64_t applied = fake_->control().call_count("ApplyOps");
  std::vector<std::string> sent;
  int attempts = 0;
  // Past twice the bound the place read is the directory's own, so a change without one ends.
  constexpr int kGiveUp = 2 * RepoWriter::kMaxAttempts;
  // Each attempt reads a place the directory has left by the time it holds the repository.
  auto made = make_in_sub(
      [&](int attempt) {
        return attempt < kGiveUp ? RepoLocation{"acme", "demo", "elsewhere"} : where_sub();
      },
      sent, attempts);
  ASSERT_LE(attempts, kGiveUp) << "the change was still making attempts after " << kGiveUp;
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(attempts, RepoWriter::kMaxAttempts);
  EXPECT_THAT(fmt::format("{}", made.error()), ::testing::HasSubstr("moved during each of 1000"));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(fake_->control().call_count("ApplyOps"), applied);
}

TEST_F(ChangeAtTest, ADirectoryRemovedMeanwhileIsRefusedAsStaleWithoutAnotherAttempt) {
  std::vector<std::string> sent;
  int attempts = 0;
  auto made = make_in_sub(
      [&](int) {
        const RepoLocation read = where_sub();
        ll_state(*ll_).inodes.detach_record(sub_.ino());  // as rmdir leaves a held directory
        return read;
      },
      sent, attempts);
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(std::holds_alternative<InodeError::Stale>(made.error().v));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace kivo::core
