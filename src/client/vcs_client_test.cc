#include "client/vcs_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "client/fake_fixture_test_util.h"

namespace kivo::client {
namespace {

using protocol::ChangeId;
using protocol::CommitId;
using protocol::RepoTarget;
using support::trace::Level;
using support::trace::ScopedCapture;
using testing::FakeServiceTest;

using testing::change_id_of;
using testing::commit_id_of;

// Milliseconds between two journal entries.
double gap_ms(const fake::JournalEntry& a, const fake::JournalEntry& b) {
  return (b.time.seconds - a.time.seconds) * 1e3 + (b.time.nanos - a.time.nanos) / 1e6;
}

using VcsReads = FakeServiceTest;

TEST_F(VcsReads, GetChangeReturnsTheRecordInItsSpan) {
  ScopedCapture capture(Level::Debug);
  const fake::ChangeState& work = repo_.changes.at("work");
  auto change = client().get_change(change_id_of(work));
  ASSERT_TRUE(change.ok()) << fmt::format("{}", change.error());
  EXPECT_EQ(change->id, change_id_of(work));
  ASSERT_TRUE(current_commit_id(*change).ok());
  EXPECT_EQ(*current_commit_id(*change), commit_id_of(work));

  auto span = capture->find_span("get_change");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "kivo_dev::client::vcs");
  EXPECT_EQ(span->level, Level::Debug);
  EXPECT_EQ(span->field_text("change_id"), protocol::debug_string(change_id_of(work)));
  EXPECT_EQ(span->field_text("repo_id"), repo_.id);
}

TEST_F(VcsReads, GetCommitReturnsTheCommit) {
  ScopedCapture capture(Level::Debug);
  const fake::ChangeState& base = repo_.changes.at("base");
  auto commit = client().get_commit(commit_id_of(base));
  ASSERT_TRUE(commit.ok()) << fmt::format("{}", commit.error());
  ASSERT_TRUE(commit->oid && commit->tree_oid);
  EXPECT_EQ(commit->oid->value, base.commit.oid);
  EXPECT_EQ(commit->tree_oid->value, base.commit.tree);
  EXPECT_EQ(commit->message, "first");
  auto span = capture->find_span("get_commit");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->field_text("repo_id"), repo_.id);
  EXPECT_EQ(span->fields.size(), 1u);
}

TEST_F(VcsReads, ResolveRefSendsTheNameAsGiven) {
  auto ref = client().resolve_ref("refs/heads/topic");
  ASSERT_TRUE(ref.ok()) << fmt::format("{}", ref.error());
  EXPECT_EQ(ref->ref_name, "refs/heads/topic");
  EXPECT_EQ(ref->change_id, change_id_of(repo_.changes.at("work")));

  auto bare = client().resolve_ref("topic");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().status.code, StatusCode::NotFound);
  auto journal = control().journal("ResolveRef");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].object, "topic");
}

TEST_F(VcsReads, ResolveRevOfABookmarkAndOfAChange) {
  ScopedCapture capture(Level::Debug);
  const fake::ChangeState& base = repo_.changes.at("base");
  auto by_bookmark = client().resolve_rev(RepoTarget::bookmark("main"));
  ASSERT_TRUE(by_bookmark.ok()) << fmt::format("{}", by_bookmark.error());
  EXPECT_EQ(*by_bookmark, (ResolvedRev{change_id_of(base), commit_id_of(base)}));
  EXPECT_EQ(control().journal("ResolveRef").at(0).object, "refs/heads/main");

  const fake::ChangeState& work = repo_.changes.at("work");
  auto by_change = client().resolve_rev(RepoTarget::change(change_id_of(work)));
  ASSERT_TRUE(by_change.ok()) << fmt::format("{}", by_change.error());
  EXPECT_EQ(*by_change, (ResolvedRev{change_id_of(work), commit_id_of(work)}));

  auto spans = capture->spans();
  auto rev = std::find_if(spans.begin(), spans.end(), [](const auto& s) {
    return s.name == "resolve_rev" && s.field_text("rev") == "Bookmark(\"main\")";
  });
  ASSERT_NE(rev, spans.end());
  auto inner = std::find_if(spans.begin(), spans.end(),
                            [](const auto& s) { return s.name == "resolve_ref"; });
  ASSERT_NE(inner, spans.end());
  EXPECT_EQ(inner->parent_id, rev->id);
}

TEST_F(VcsReads, InnerFailureIsLoggedInBothSpans) {
  ScopedCapture capture(Level::Debug);
  auto rev = client().resolve_rev(RepoTarget::bookmark("no-such-bookmark"));
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().status.code, StatusCode::NotFound);
  std::vector<std::string> logged_in;
  for (const auto& event : capture->events()) {
    if (event.field("error") != nullptr) logged_in.push_back(event.parent_name);
  }
  EXPECT_EQ(logged_in, (std::vector<std::string>{"resolve_ref", "resolve_rev"}));
}

TEST_F(VcsReads, EmptyBookmarkNameAsksForTheBarePrefix) {
  auto rev = client().resolve_rev(RepoTarget::bookmark(""));
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(control().journal("ResolveRef").at(0).object, "refs/heads/");
}

TEST_F(VcsReads, TransientFailuresAreRetriedWithGrowingDelays) {
  ScopedCapture capture(Level::Debug);
  control().script("GetChange", fake::FaultAction::fail(fake::Code::kUnavailable, ""), 2);
  control().script("GetChange", fake::FaultAction::fail(fake::Code::kInternal, "blip"), 1);
  auto change = client().get_change(change_id_of(repo_.head));
  ASSERT_TRUE(change.ok()) << fmt::format("{}", change.error());

  auto journal = control().journal("GetChange");
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_GE(gap_ms(journal[0], journal[1]), 5.0);
  EXPECT_GE(gap_ms(journal[1], journal[2]), 10.0);
  EXPECT_GE(gap_ms(journal[2], journal[3]), 20.0);

  auto warnings = capture->events_with_message("retrying gRPC call after transient error");
  ASSERT_EQ(warnings.size(), 3u);
  const char* expected_delays[] = {"5ms", "10ms", "20ms"};
  const char* expected_codes[] = {"The service is currently unavailable",
                                  "The service is currently unavailable", "Internal error"};
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].level, Level::Warn);
    EXPECT_EQ(warnings[i].target, "kivo_dev::client::retry");
    EXPECT_EQ(warnings[i].field_text("retry_after"), expected_delays[i]);
    EXPECT_EQ(warnings[i].field_text("grpc_code"), expected_codes[i]);
    EXPECT_EQ(warnings[i].parent_name, "get_change");
  }
  EXPECT_EQ(capture->find_span("get_change")->id, warnings[0].parent_id);
}

TEST_F(VcsReads, PermanentFailuresAreTriedOnce) {
  for (fake::Code code : {fake::Code::kNotFound, fake::Code::kInvalidArgument, fake::Code::kUnknown,
                          fake::Code::kFailedPrecondition}) {
    ScopedCapture capture(Level::Debug);
    control().clear_journal();
    control().script("GetCommit", fake::FaultAction::fail(code, "nope \"x\""));
    auto commit = client().get_commit(commit_id_of(repo_.head));
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(static_cast<int>(commit.error().status.code), static_cast<int>(code));
    EXPECT_EQ(commit.error().status.message, "nope \"x\"");
    EXPECT_EQ(control().journal("GetCommit").size(), 1u);
    EXPECT_EQ(capture->count_events("retrying gRPC call after transient error"), 0u);
    auto failures = capture->events();
    auto failure = std::find_if(failures.begin(), failures.end(), [](const auto& e) {
      return e.parent_name == "get_commit" && e.field("error") != nullptr;
    });
    ASSERT_NE(failure, failures.end());
    EXPECT_EQ(failure->level, Level::Debug);
    EXPECT_EQ(failure->target, "kivo_dev::client::vcs");
    EXPECT_EQ(failure->field_text("error"), debug_string(commit.error()));
  }
}

TEST_F(VcsReads, UnknownChangeIsNotFoundAfterOneRequest) {
  auto change = client().get_change(ChangeId());
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error().status.code, StatusCode::NotFound);
  EXPECT_EQ(control().journal("GetChange").size(), 1u);
  EXPECT_EQ(debug_string(change.error()).rfind("Grpc(Status { code: NotFound", 0), 0u);
}

TEST_F(VcsReads, RetryingStopsAtTheElapsedLimitWithTheLastStatus) {
  RetryConfig retry = testing::fast_retry();
  // Wide enough that one slow call on a loaded machine does not use it all up.
  retry.max_elapsed_time = std::chrono::milliseconds(1000);
  control().script("GetCommit", fake::FaultAction::fail(fake::Code::kUnavailable, "down"), 100);
  auto commit = client(std::string(testing::kApiKey), retry).get_commit(commit_id_of(repo_.head));
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(fmt::format("{}", commit.error()),
            "code: 'The service is currently unavailable', message: \"down\"");
  // Delays of 5, 10 and 20 ms and then 24 of 40 ms fit in 1000 ms: at most 28 attempts, however
  // fast each one is (the 100 scripted failures would allow far more), and at least two unless
  // the first alone outlasts the whole limit.
  const std::size_t calls = control().journal("GetCommit").size();
  EXPECT_GE(calls, 2u);
  EXPECT_LE(calls, 28u);
  control().clear_scripts();
}

TEST_F(VcsReads, EmptyRepliesFailOnceWithTheirTexts) {
  struct Case {
    std::string method;
    std::string field;
    std::function<support::Result<support::Unit, VcsError>(const VcsClient&)> run;
    std::string message;
  };
  const fake::ChangeState& head = repo_.head;
  auto unit = [](auto result) -> support::Result<support::Unit, VcsError> {
    if (!result.ok()) return support::err(std::move(result).error());
    return support::Unit{};
  };
  const Case cases[] = {
      {"GetChange", "change",
       [&](const VcsClient& c) { return unit(c.get_change(change_id_of(head))); },
       "server returned empty change"},
      {"GetCommit", "commit",
       [&](const VcsClient& c) { return unit(c.get_commit(commit_id_of(head))); },
       "server returned empty commit"},
      {"ResolveRef", "ref",
       [&](const VcsClient& c) { return unit(c.resolve_ref("refs/heads/main")); },
       "server returned empty ref"},
      {"ResolveRef", "ref.change_id",
       [&](const VcsClient& c) { return unit(c.resolve_rev(RepoTarget::bookmark("main"))); },
       "bookmark 'main' has no active change (unexpected server state)"},
      {"ResolveRef", "ref.target_oid",
       [&](const VcsClient& c) { return unit(c.resolve_rev(RepoTarget::bookmark("main"))); },
       "bookmark 'main' has no target commit (unexpected server state)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " without " << c.field);
    control().clear_journal();
    control().script(c.method, fake::FaultAction::drop_field(c.field));
    auto result = c.run(client());
    ASSERT_FALSE(result.ok()) << c.field;
    EXPECT_EQ(fmt::format("{}", result.error()),
              fmt::format("code: 'Internal error', message: \"{}\"", c.message));
    EXPECT_EQ(result.error().status.code, StatusCode::Internal);
    EXPECT_EQ(control().journal(c.method).size(), 1u) << c.field;
  }
}

TEST_F(VcsReads, ChangeWithoutACommitFailsResolveRev) {
  // A GetChange reply whose change carries only its id (16 zero bytes).
  std::string reply = "\x0a\x14\x0a\x12\x0a\x10" + std::string(16, '\0');
  control().script("GetChange", fake::FaultAction::raw_reply(reply));
  auto rev = client().resolve_rev(RepoTarget::change(change_id_of(repo_.head)));
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().status.message, "change has no current commit (unexpected server state)");
  EXPECT_EQ(rev.error().status.code, StatusCode::Internal);
}

// The result names the change asked for, not the id the reply's record happens to carry.
TEST_F(VcsReads, ResolveRevOfAChangeKeepsTheIdAskedFor) {
  const fake::ChangeState& work = repo_.changes.at("work");
  const auto& asked = repo_.head.change.id;
  const auto& commit = repo_.head.commit.oid;
  // GetChangeResponse{change: {id: <the work change>, current_commit_oid: <head commit>}}
  const std::string id_field =
      "\x0a\x12\x0a\x10" + std::string(work.change.id.begin(), work.change.id.end());
  const std::string oid_field = "\x12\x16\x0a\x14" + std::string(commit.begin(), commit.end());
  const std::string change = id_field + oid_field;
  control().script("GetChange",
                   fake::FaultAction::raw_reply(
                       "\x0a" + std::string(1, static_cast<char>(change.size())) + change));
  auto rev = client().resolve_rev(RepoTarget::change(ChangeId(asked)));
  ASSERT_TRUE(rev.ok()) << debug_string(rev.error().status);
  EXPECT_EQ(rev->change_id, ChangeId(asked));
  EXPECT_EQ(rev->commit_oid, CommitId(commit));
}

// A status the service sent carries the trailing metadata of its reply; a status the client
// makes itself (a reply that does not decode) carries none.
TEST_F(VcsReads, OnlyTheServicesOwnStatusCarriesTrailingMetadata) {
  RetryConfig once = testing::fast_retry();
  once.max_elapsed_time = std::chrono::nanoseconds(0);
  VcsClient vcs = client(std::string(testing::kApiKey), once);
  const CommitId commit = commit_id_of(repo_.head);
  const std::pair<std::string, std::string> entry{"x-served-by", "fake"};

  control().script("GetCommit", fake::FaultAction::fail(fake::Code::kNotFound, "gone")
                                    .with_trailing_metadata(entry.first, entry.second));
  auto served = vcs.get_commit(commit);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().status.code, StatusCode::NotFound);
  EXPECT_NE(std::find(served.error().status.metadata.begin(), served.error().status.metadata.end(),
                      entry),
            served.error().status.metadata.end());

  control().script("GetCommit", fake::FaultAction::raw_reply("\xff").with_trailing_metadata(
                                    entry.first, entry.second));
  auto undecodable = vcs.get_commit(commit);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().status.code, StatusCode::Internal);
  EXPECT_TRUE(undecodable.error().status.metadata.empty())
      << debug_string(undecodable.error().status);
}

// A reply the client's codec cannot decode would not decode on another attempt either: the call
// ends after one request. The same code sent by the service is still retried.
TEST_F(VcsReads, AReplyThatDoesNotDecodeEndsTheCallAtOnce) {
  const CommitId commit = commit_id_of(repo_.head);
  struct Case {
    const char* what;
    fake::FaultAction reply;
    bool conclusive;
  };
  // GetCommitResponse: commit (1) { oid (1) { value (1) } }.
  const std::string two_to_the_62{"\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x40", 10};
  const Case cases[] = {
      {"truncated message", fake::FaultAction::raw_reply("\x0a\x05\x0a\x03"), true},
      {"wrong wire type", fake::FaultAction::raw_reply("\x08\x01"), true},
      {"declared length 2^62", fake::FaultAction::raw_reply(two_to_the_62), true},
      {"3-byte object id",
       fake::FaultAction::raw_reply("\x0a\x07\x0a\x05\x0a\x03"
                                    "abc"),
       true},
      {"Internal from the service", fake::FaultAction::fail(fake::Code::kInternal, "oops"), false},
  };
  for (const Case& c : cases) {
    control().clear_journal();
    control().script("GetCommit", c.reply);
    auto reply = client().get_commit(commit);
    EXPECT_EQ(control().journal("GetCommit").size(), c.conclusive ? 1u : 2u) << c.what;
    if (c.conclusive) {
      ASSERT_FALSE(reply.ok()) << c.what;
      EXPECT_EQ(reply.error().status.code, StatusCode::Internal) << c.what;
      EXPECT_TRUE(reply.error().status.conclusive) << c.what;
    } else {
      EXPECT_TRUE(reply.ok()) << c.what;
    }
  }
}

TEST(CurrentCommitId, EmbeddedCommitWinsOverTheBareId) {
  protocol::Oid a{{1}};
  protocol::Oid b{{2}};
  protocol::Change both;
  both.current_commit = protocol::Commit{};
  both.current_commit->oid = a;
  both.current_commit_oid = b;
  EXPECT_EQ(*current_commit_id(both), CommitId(a.value));

  protocol::Change commit_without_oid;
  commit_without_oid.current_commit = protocol::Commit{};
  commit_without_oid.current_commit_oid = b;
  EXPECT_EQ(*current_commit_id(commit_without_oid), CommitId(b.value));

  auto none = current_commit_id(protocol::Change{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "change has no current commit (unexpected server state)");
}

TEST_F(VcsReads, EveryCallCarriesTheBearerKeyAndNoLogShowsIt) {
  ScopedCapture capture;
  control().script("GetCommit", fake::FaultAction::fail(fake::Code::kUnavailable, ""));
  ASSERT_TRUE(client().get_commit(commit_id_of(repo_.head)).ok());
  ASSERT_FALSE(client().get_change(ChangeId()).ok());
  for (const auto& event : capture->events()) {
    for (const auto& f : event.fields) {
      EXPECT_EQ(f.value.to_text().find(testing::kApiKey), std::string::npos) << f.name;
    }
  }
  for (const auto& span : capture->spans()) {
    for (const auto& f : span.fields) {
      EXPECT_EQ(f.value.to_text().find(testing::kApiKey), std::string::npos) << f.name;
    }
  }
  auto entry = control().journal("GetCommit").at(0);
  auto auth = std::find_if(entry.metadata.begin(), entry.metadata.end(),
                           [](const auto& kv) { return kv.first == "authorization"; });
  ASSERT_NE(auth, entry.metadata.end());
  EXPECT_EQ(auth->second, std::string("Bearer ") + testing::kApiKey);
  // The REST user agent stays on REST requests.
  for (const auto& [key, value] : entry.metadata) {
    EXPECT_EQ(value.find("kivo-dev/"), std::string::npos) << key;
  }
}

TEST_F(VcsReads, AnInvalidKeySendsAnEmptyEntry) {
  ScopedCapture capture;
  const std::string secret = "line\nfeed-secret";
  for (std::optional<std::string> key :
       {std::optional<std::string>(secret), std::optional<std::string>()}) {
    control().clear_journal();
    auto commit = client(key).get_commit(commit_id_of(repo_.head));
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().status.code, StatusCode::Unauthenticated);
    auto entry = control().journal("GetCommit").at(0);
    auto auth = std::find_if(entry.metadata.begin(), entry.metadata.end(),
                             [](const auto& kv) { return kv.first == "authorization"; });
    ASSERT_NE(auth, entry.metadata.end());
    EXPECT_EQ(auth->second, "");
  }
  for (const auto& event : capture->events()) {
    for (const auto& f : event.fields)
      EXPECT_EQ(f.value.to_text().find("feed-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::client

namespace kivo::client {
namespace {

// A service that stops answering: every attempt of every method fails DeadlineExceeded once it
// has gone a stall without progress, and the retry limit then ends the call; a blob that keeps
// arriving lands however long it takes.
class VcsStalls : public FakeServiceTest {
 protected:
  // Wide enough apart that a loaded machine still fits a second attempt into the limit, and a
  // drip well within a stall stays within it.
  static constexpr auto kStall = std::chrono::milliseconds(400);
  static constexpr auto kLimit = std::chrono::milliseconds(1500);
  // Far beyond the limit plus one stall: a call still running then would never have ended.
  static constexpr auto kNever = std::chrono::seconds(20);

  VcsClient stalling_client() {
    RetryConfig retry = testing::fast_retry();
    retry.max_elapsed_time = kLimit;
    retry.stall_limit = kStall;
    return client(std::string(testing::kApiKey), retry);
  }

  // Runs `call` on its own thread; its status, or none when it has not ended after kNever (then
  // the service answers, so that the call ends). A call that goes on after that as well would
  // never end, and the thread cannot be left behind: the run ends there, saying so.
  template <class Call>
  std::optional<Status> settle(Call call) {
    auto outcome = std::async(std::launch::async, std::move(call));
    if (outcome.wait_for(kNever) != std::future_status::ready) {
      control().clear_scripts();
      control().release();
      if (outcome.wait_for(kNever) != std::future_status::ready) {
        std::fprintf(stderr, "%s: a call went on %llds after the service was told to answer\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     static_cast<long long>(kNever.count()));
        std::abort();
      }
      return std::nullopt;
    }
    return outcome.get();
  }

  void TearDown() override { control().release(); }

  const fake::ChangeState& base() { return repo_.changes.at("base"); }
};

template <class T>
Status status_of(const support::Result<T, VcsError>& r) {
  return r.ok() ? Status::make(StatusCode::Ok, "") : r.error().status;
}

template <class T>
Status first_status(PageStream<T> stream) {
  auto item = stream.next();
  if (!item) return Status::make(StatusCode::Ok, "the stream ended");
  return item->ok() ? Status::make(StatusCode::Ok, "") : item->error().status;
}

TEST_F(VcsStalls, EveryMethodOfAServiceThatNeverAnswersEndsWithDeadlineExceeded) {
  const CommitId commit = commit_id_of(base());
  const ChangeId change = change_id_of(base());
  const protocol::ObjectIdBytes blob = base().commit.tree;  // never read: the call hangs first
  const protocol::TreeId tree(base().commit.tree);
  using Call = std::function<Status(VcsClient&)>;
  const std::vector<std::pair<std::string, Call>> methods = {
      {"GetChange", [&](VcsClient& c) { return status_of(c.get_change(change)); }},
      {"GetCommit", [&](VcsClient& c) { return status_of(c.get_commit(commit)); }},
      {"ResolveRef", [&](VcsClient& c) { return status_of(c.resolve_ref("refs/heads/main")); }},
      {"ListChanges", [&](VcsClient& c) { return first_status(c.list_changes(commit, {})); }},
      {"CreateChange", [&](VcsClient& c) { return status_of(c.create_from_commit(commit)); }},
      {"MoveBookmark", [&](VcsClient& c) { return status_of(c.move_bookmark("main", commit, 1)); }},
      {"CreateBookmark", [&](VcsClient& c) { return status_of(c.create_bookmark("b", commit)); }},
      {"SnapshotChange", [&](VcsClient& c) { return status_of(c.snapshot(change, "m")); }},
      // A length bounds what each message may carry, so its allowance is about one stall.
      {"GetBlob", [&](VcsClient& c) { return status_of(c.get_blob(blob, 0, 64)); }},
      {"ApplyOps",
       [&](VcsClient& c) {
         return status_of(c.set_mode(change, "a.txt", protocol::file_mode::kFile));
       }},
      {"ListRefs", [&](VcsClient& c) { return first_status(c.list_refs_stream("refs/", {})); }},
      {"ListTree", [&](VcsClient& c) { return first_status(c.list_tree(tree, {})); }},
  };
  ASSERT_EQ(methods.size(), fake::method_names().size());
  for (const auto& [method, call] : methods) {
    control().script(method, fake::FaultAction::hang(), 1000);
  }
  // All at once: each ends near the limit plus one stall.
  std::vector<std::future<std::optional<Status>>> ends;
  for (const auto& [method, call] : methods) {
    ends.push_back(std::async(std::launch::async, [&, call = call] {
      VcsClient c = stalling_client();
      return settle([&] { return call(c); });
    }));
  }
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const std::optional<Status> status = ends[i].get();
    ASSERT_TRUE(status) << methods[i].first << " never ended";
    EXPECT_EQ(status->code, StatusCode::DeadlineExceeded) << methods[i].first;
    // Retried: the stall is transient.
    EXPECT_GE(control().call_count(methods[i].first), 2u) << methods[i].first;
  }
}

TEST_F(VcsStalls, ABlobThatStopsArrivingFailsAndOneThatKeepsArrivingLands) {
  fake::FakeServiceOptions options;
  options.blob_chunk_size = 4;
  start_service(std::move(options));
  const protocol::ObjectIdBytes blob = fake::hash_object("blob", "0123456789abcdefghij");
  VcsClient vcs = stalling_client();

  // Two chunks, then nothing. The 20 bytes asked for leave at most 12 (and a chunk's framing) for
  // the next message, whose time at the slowest link is well below a millisecond.
  control().script("GetBlob", fake::FaultAction::hang(2), 1000);
  const std::optional<Status> stopped =
      settle([&] { return status_of(vcs.get_blob(blob, 0, 20)); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, StatusCode::DeadlineExceeded);
  EXPECT_EQ(stopped->message,
            "the service sent no whole message in 400ms: the stall limit of 400ms plus the time 28 "
            "bytes, the most the next message could carry, take at 64 KiB/s");
  control().clear_scripts();
  control().release();

  // Five chunks, each well within a stall, all of them together longer than one. Of a blob whose
  // size is known each message is given little more than the stall: the allowance starts again
  // with every piece, or the drip would fail however steadily it came.
  for (const std::optional<std::uint64_t> expected :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(20)}) {
    SCOPED_TRACE(expected ? "size known" : "size unknown");
    control().reset_counts();
    control().script("GetBlob", fake::FaultAction::drip(std::chrono::milliseconds(120)));
    std::vector<std::uint8_t> bytes;
    auto landed = vcs.get_blob_into(
        blob, 0, 0,
        [&](std::size_t size) {
          bytes.resize(size);
          return bytes.data();
        },
        std::nullopt, expected);
    ASSERT_TRUE(landed.ok()) << fmt::format("{}", landed.error());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789abcdefghij");
    EXPECT_EQ(control().call_count("GetBlob"), 1u);
  }
}

}  // namespace
}  // namespace kivo::client

namespace kivo::client {
namespace {

// A blob stream that never ends: items without content are no progress, so a stream of them
// stalls; content past the size the caller knows fails at once, and is not asked for again.
TEST_F(VcsStalls, ABlobStreamThatNeverEndsFails) {
  fake::FakeServiceOptions options;
  options.blob_chunk_size = 4;
  start_service(std::move(options));
  const protocol::ObjectIdBytes blob = fake::hash_object("blob", "0123456789abcdefghij");
  VcsClient vcs = stalling_client();
  auto read = [&](std::optional<std::uint64_t> max_bytes) {
    std::vector<std::uint8_t> bytes;
    auto got = vcs.get_blob_into(
        blob, 0, 0,
        [&](std::size_t size) {
          bytes.resize(size);
          return bytes.data();
        },
        max_bytes, 20);
    return got.ok() ? Status::make(StatusCode::Ok, std::string(bytes.begin(), bytes.end()))
                    : got.error().status;
  };

  control().script("GetBlob", fake::FaultAction::flood_items(""), 1000);
  const std::optional<Status> empty = settle([&] { return read(std::nullopt); });
  ASSERT_TRUE(empty) << "a stream of empty items never ended";
  EXPECT_EQ(empty->code, StatusCode::DeadlineExceeded);
  control().clear_scripts();

  control().reset_counts();
  control().script("GetBlob", fake::FaultAction::flood_items("more"), 1000);
  const std::optional<Status> more = settle([&] { return read(20); });
  ASSERT_TRUE(more) << "a stream past the blob's size never ended";
  EXPECT_EQ(more->code, StatusCode::OutOfRange);
  EXPECT_EQ(more->message,
            "the service sent more than 20 bytes of blob " + protocol::fmt_oid_hex(blob));
  EXPECT_EQ(control().call_count("GetBlob"), 1u);
  control().clear_scripts();

  // The size is a bound, not a demand: a blob of exactly that size, or less, lands.
  EXPECT_EQ(read(20).message, "0123456789abcdefghij");
  EXPECT_EQ(read(100).message, "0123456789abcdefghij");
}

// A chunk of 4 MiB of content, more than gRPC's default limit with its framing, is received.
TEST_F(VcsStalls, AChunkOfFourMebibytesOfContentIsReceived) {
  fake::FakeServiceOptions options;
  options.blob_chunk_size = 4 << 20;
  start_service(std::move(options));
  const std::string content((4 << 20) + 1, 'c');
  ASSERT_TRUE(fake_->store().put_blob(repo_.id, content).ok());
  auto got = stalling_client().get_blob(fake::hash_object("blob", content), 0, 0);
  ASSERT_TRUE(got.ok()) << fmt::format("{}", got.error());
  EXPECT_EQ(got->size(), content.size());
}

// A blob whose chunks each take longer than a stall to cross a slow link lands: each message is
// given the time the most it may carry takes at the slowest link allowed for. One that stops
// coming fails once that time has passed, and says so.
TEST_F(VcsStalls, LargeMessagesOverASlowLinkLandAndAStoppedStreamSaysWhatItWaitedFor) {
  fake::FakeServiceOptions options;
  options.blob_chunk_size = 64 << 10;
  start_service(std::move(options));
  const std::string content(192 << 10, 'k');
  ASSERT_TRUE(fake_->store().put_blob(repo_.id, content).ok());
  const protocol::ObjectIdBytes blob = fake::hash_object("blob", content);
  VcsClient vcs = stalling_client();
  auto read = [&] {
    std::vector<std::uint8_t> bytes;
    auto got = vcs.get_blob_into(
        blob, 0, 0,
        [&](std::size_t size) {
          bytes.resize(size);
          return bytes.data();
        },
        std::nullopt, content.size());
    return got.ok() ? Status::make(StatusCode::Ok, std::string(bytes.begin(), bytes.end()))
                    : got.error().status;
  };

  // 96 KiB/s: each 64 KiB chunk takes about 670 ms, longer than a stall (400 ms), while the
  // slowest link allowed for (64 KiB/s) would carry the 192 KiB left in 3 s.
  control().script("GetBlob", fake::FaultAction::throttle(96 << 10), 1000);
  const std::optional<Status> landed = settle(read);
  ASSERT_TRUE(landed) << "the throttled stream never ended";
  EXPECT_EQ(landed->code, StatusCode::Ok) << landed->message;
  EXPECT_TRUE(landed->message == content) << "the blob's bytes differ";
  EXPECT_EQ(control().call_count("GetBlob"), 1u);
  control().clear_scripts();

  // One chunk, then nothing: the next message may carry the 128 KiB left, 2 s at 64 KiB/s.
  control().script("GetBlob", fake::FaultAction::hang(1), 1000);
  const std::optional<Status> stopped = settle(read);
  ASSERT_TRUE(stopped) << "the stopped stream never ended";
  EXPECT_EQ(stopped->code, StatusCode::DeadlineExceeded);
  EXPECT_EQ(stopped->message,
            "the service sent no whole message in 2.4s: the stall limit of 400ms plus the time "
            "131088 bytes, the most the next message could carry, take at 64 KiB/s");
}

}  // namespace
}  // namespace kivo::client
