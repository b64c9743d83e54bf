// KivoData::edit_change, list_changes and list_bookmarks against the fake service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/data_fixture_test_util.h"
#include "data/kivo_data.h"
#include "support/capture_layer.h"

namespace kivo::data {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace trace = support::trace;

using testing::change_of;
using testing::text;

// Hand-made protobuf replies, for shapes the store never produces.
std::string length_delimited(int field, const std::string& body) {
  // Builds one protobuf length-delimited field: a tag byte holding the field number shifted left
  // three bits with wire type 2, then the body length as a single byte, then the body. A single
  // tag byte fits only field numbers up to 15, and a single length byte is a valid varint only for
  // bodies under 128 bytes. Example: field 1 with body "ab" gives 0x0A, 0x02, 'a', 'b'.
  return std::string(1, static_cast<char>(field << 3 | 2)) +
         std::string(1, static_cast<char>(body.size())) + body;
}
// Copies any iterable id byte by byte into a string, so fake oids and change ids can go inside
// hand-made messages.
std::string id_bytes(const auto& id) { return std::string(id.begin(), id.end()); }
// Wraps an oid as field 1 of a nested message; commit_oid below embeds this message as field 2 of
// a change.
std::string oid_message(const fake::Oid& id) { return length_delimited(1, id_bytes(id)); }

class ChangesTest : public testing::DataTest {
 protected:
  // Both accessors use at(), so they throw if the demo fixture has no change under that name.
  const fake::ChangeState& base() const { return demo_.changes.at("base"); }
  const fake::ChangeState& work() const { return demo_.changes.at("work"); }
};

TEST_F(ChangesTest, EditChangeSwitchesTheRepositoryAndItsConflictTable) {
  // An edit from elsewhere gives "work" a last_op_id of its own.
  auto edited = fake_->store().add_commit(
      demo_.id, work().change.id, {fake::ModifyFileOp{"a.txt", std::string("again")}}, "edit");
  ASSERT_TRUE(edited.ok());
  // Reads "work" back after the extra commit, so the op id the data layer keeps is compared with
  // the change as it is now, not with the fixture's earlier copy in work().
  auto work_now = fake_->store().get_change(demo_.id, work().change.id);
  ASSERT_TRUE(work_now.ok());
  auto data = open_demo();
  // The capture must start before edit_change so that the method's span is recorded.
  trace::ScopedCapture capture;
  // No edit has happened yet, so there is no conflict table and the flag is false.
  EXPECT_FALSE(data->may_have_conflicts());

  auto switched = data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic"));
  ASSERT_TRUE(switched.ok()) << text(switched.error());
  EXPECT_EQ(*switched, change_of(work()));
  auto state = *data->repo_state("acme", "demo");
  const WriteState ws = state.write_state->snapshot();
  EXPECT_TRUE(ws.writable);
  EXPECT_EQ(ws.change_id, change_of(work()));
  // The commit comes from the resolution (the bookmark still names the first commit of "work"),
  // the operation id from the change as GetChange reads it.
  EXPECT_EQ(ws.commit, protocol::CommitId(work().commit.oid));
  // Confirms the setup: "work" has moved past its first commit, so ws.commit equalling that first
  // commit shows it came from resolving the bookmark.
  EXPECT_NE(work_now->state.commit.oid, work().commit.oid);
  EXPECT_EQ(state.client->last_op_id(), work_now->state.change.last_op_id);
  // A non-zero value shows the op id was taken from the change; a freshly opened repository
  // reports zero, as the failed-edit test checks.
  EXPECT_NE(state.client->last_op_id(), 0u);
  auto table = data->conflict_table("acme", "demo");
  ASSERT_TRUE(table);
  // The "work" fixture has one conflicted path, sub/b.txt, with two added sides and one removed
  // base.
  ASSERT_EQ(table->size(), 1u);
  EXPECT_TRUE(data->may_have_conflicts());
  const ConflictTerms& terms = table->at("sub/b.txt");
  EXPECT_EQ(terms.adds,
            (std::vector<protocol::ObjectIdBytes>{fake::hash_object("blob", "ours"),
                                                  fake::hash_object("blob", "theirs")}));
  EXPECT_EQ(terms.removes, (std::vector<protocol::ObjectIdBytes>{fake::hash_object("blob", "bb")}));
  auto span = capture->find_span("KivoData::edit_change");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->level, trace::Level::Info);
  EXPECT_EQ(span->field_text("rev"), "Bookmark(\"topic\")");

  // Back to a change without conflicts: an empty table replaces the old one.
  ASSERT_TRUE(
      data->edit_change("acme", "demo", protocol::RepoTarget::change(change_of(base()))).ok());
  // After switching to "base" the table exists but is empty; nullptr would mean no edit had ever
  // succeeded.
  ASSERT_TRUE(data->conflict_table("acme", "demo"));
  EXPECT_TRUE(data->conflict_table("acme", "demo")->empty());
  EXPECT_EQ(data->resolve_root_tree("acme", "demo").value(), root_tree("base"));
}

TEST_F(ChangesTest, EditChangeOnAReadOnlyInstanceLeavesItNotWritable) {
  // A read-only instance still switches the change; only the writable flag differs.
  auto data = open_demo(AccessMode::ReadOnly);
  ASSERT_TRUE(data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic")).ok());
  const WriteState ws = data->repo_state("acme", "demo")->write_state->snapshot();
  EXPECT_FALSE(ws.writable);
  EXPECT_EQ(ws.change_id, change_of(work()));
}

TEST_F(ChangesTest, AFailedEditChangesNothing) {
  auto data = open_demo();
  auto state = *data->repo_state("acme", "demo");

  // Resolving "topic" still succeeds, so the failure comes from GetChange and its context names
  // the resolved change id.
  control().script("GetChange", fake::FaultAction::fail(fake::Code::kNotFound, "no change"));
  auto failed = data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("topic"));
  ASSERT_FALSE(failed.ok());
  const auto& ctx = std::get<ErrorWithContext>(failed.error().v);
  EXPECT_EQ(ctx.context.op, "get_change");
  EXPECT_EQ(ctx.context.resource, fake::change_text(work().change.id) + " in acme/demo");

  // An unknown bookmark fails earlier, at resolve_rev, before any change is fetched.
  auto unresolved = data->edit_change("acme", "demo", protocol::RepoTarget::bookmark("nope"));
  ASSERT_FALSE(unresolved.ok());
  EXPECT_THAT(text(unresolved.error()),
              StartsWith("resolve_rev on Bookmark(\"nope\") in acme/demo: "));

  // Neither failure touched the repository: it is still on "base", not writable, with op id zero
  // and no conflict table.
  const WriteState ws = state.write_state->snapshot();
  EXPECT_FALSE(ws.writable);
  EXPECT_EQ(ws.change_id, change_of(base()));
  EXPECT_EQ(state.client->last_op_id(), 0u);
  EXPECT_EQ(data->conflict_table("acme", "demo"), nullptr);
  EXPECT_FALSE(data->may_have_conflicts());
}

TEST_F(ChangesTest, ListChangesStopsAskingOnceItHasTakeItems) {
  // Eight more changes on top of "work": ten in the ancestry, listed two per page.
  fake::Oid top = work().commit.oid;
  for (int i = 0; i < 8; ++i) {
    // Each commit stacks one more commit on top, so after the loop `top` is eight commits above
    // "work".
    auto next = fake_->store().commit_change(demo_.id, {top}, work().commit.tree, "more");
    ASSERT_TRUE(next.ok());
    top = next->commit.oid;
  }
  // Two entries per page. Traces: take 0 asks for no page; take 3 needs two pages; take 4 fills
  // exactly two; take 5 needs a third; take 50 stops at the ten commits of the ancestry after five
  // pages.
  fake_->store().set_default_page_size(2);
  auto data = open_demo();
  struct Case {
    std::uint64_t take;
    std::size_t entries;
    std::uint64_t pages;
  } cases[] = {{0, 0, 0}, {3, 3, 2}, {4, 4, 2}, {5, 5, 3}, {50, 10, 5}};
  for (const Case& c : cases) {
    control().reset_counts();
    auto listed = data->list_changes("acme", "demo", protocol::CommitId(top), c.take);
    ASSERT_TRUE(listed.ok()) << text(listed.error());
    EXPECT_EQ(listed->size(), c.entries) << c.take;
    EXPECT_EQ(control().call_count("ListChanges"), c.pages) << c.take;
  }
  auto all = *data->list_changes("acme", "demo", protocol::CommitId(top), 10);
  // Entries come newest first: `top` at index 0, "work" at index 8 and "base" last.
  EXPECT_EQ(all[0].commit_id, fake::to_hex(top));
  EXPECT_EQ(all[8], (ChangeListEntry{fake::change_text(work().change.id),
                                     fake::to_hex(work().commit.oid)}));
}

TEST_F(ChangesTest, ListChangesNeedsAnIdAndACommitForEveryChange) {
  auto data = open_demo();
  const fake::Oid commit = work().commit.oid;
  // A change whose field 1 is an id message carrying the change bytes.
  const std::string id = length_delimited(1, length_delimited(1, id_bytes(work().change.id)));
  const std::string commit_oid = length_delimited(2, oid_message(commit));
  // A field 7 with an empty body: present, but carrying no oid.
  const std::string empty_current_commit = length_delimited(7, "");
  auto reply = [](std::initializer_list<std::string> changes) {
    std::string out;
    // Each change becomes field 1 of the reply, one per listed change.
    for (const std::string& c : changes) out += length_delimited(1, c);
    return out;
  };
  const protocol::CommitId from(base().commit.oid);

  control().script("ListChanges",
                   fake::FaultAction::raw_reply(reply({id + commit_oid, commit_oid})));
  auto no_id = data->list_changes("acme", "demo", from, 5);
  ASSERT_FALSE(no_id.ok());
  EXPECT_THAT(text(no_id.error()), StartsWith("internal kivo bug: change missing id"));

  // Field 7 without an oid and no field 2 leaves the change with no commit at all.
  control().script("ListChanges", fake::FaultAction::raw_reply(reply({id + empty_current_commit})));
  auto no_commit = data->list_changes("acme", "demo", from, 5);
  ASSERT_FALSE(no_commit.ok());
  EXPECT_THAT(text(no_commit.error()), StartsWith("internal kivo bug: change missing commit oid"));

  // An embedded commit without an oid falls back to current_commit_oid.
  control().script("ListChanges",
                   fake::FaultAction::raw_reply(reply({id + commit_oid + empty_current_commit})));
  auto fallback = data->list_changes("acme", "demo", from, 5);
  ASSERT_TRUE(fallback.ok());
  EXPECT_THAT(*fallback, ElementsAre(ChangeListEntry{fake::change_text(work().change.id),
                                                     fake::to_hex(commit)}));

  // A service failure carries op list_changes and the starting commit's hex as "from=".
  control().script("ListChanges", fake::FaultAction::fail(fake::Code::kNotFound, "gone"));
  auto failed = data->list_changes("acme", "demo", from, 5);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(
      text(failed.error()),
      StartsWith("list_changes on from=" + fake::to_hex(base().commit.oid) + " in acme/demo: "));
}

TEST_F(ChangesTest, ListBookmarksStripsTheBookmarkPrefixOnly) {
  auto data = open_demo();
  auto names = data->list_bookmarks("acme", "demo");
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, ElementsAre("main", "topic"));
  auto journal = control().journal("ListRefs");
  ASSERT_EQ(journal.size(), 1u);
  // The journal shows the prefix sent with the request: "refs/heads/".
  EXPECT_EQ(journal[0].object, "refs/heads/");

  std::string refs;
  // Only an exact "refs/heads/" prefix is removed: "refs/heads/x" becomes "x", "refs/heads/"
  // becomes the empty name, and "refs/tags/v1" and "refs/head" are returned unchanged.
  for (const char* name : {"refs/heads/x", "refs/heads/", "refs/tags/v1", "refs/head"}) {
    // Each ref is a message with its name as field 1, wrapped as field 1 of the reply.
    refs += length_delimited(1, length_delimited(1, name));
  }
  control().script("ListRefs", fake::FaultAction::raw_reply(refs));
  EXPECT_THAT(*data->list_bookmarks("acme", "demo"),
              ElementsAre("x", "", "refs/tags/v1", "refs/head"));

  control().script("ListRefs", fake::FaultAction::fail(fake::Code::kPermissionDenied, "no"));
  auto failed = data->list_bookmarks("acme", "demo");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(text(failed.error()), StartsWith("list_bookmarks on acme/demo: "));
}

}  // namespace
}  // namespace kivo::data
