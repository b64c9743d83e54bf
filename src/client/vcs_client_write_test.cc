#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/fake_fixture_test_util.h"
#include "client/vcs_client.h"

namespace kivo::client {
namespace {

using protocol::ChangeId;
using protocol::CommitId;
using protocol::RepoTarget;
using support::trace::CapturedSpan;
using support::trace::Level;
using support::trace::ScopedCapture;
using testing::FakeServiceTest;

using testing::change_id_of;
using testing::commit_id_of;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  return out + static_cast<char>(v);
}

// A length-delimited field whose key is `key`.
std::string delimited(char key, std::string_view payload) {
  return key + varint(payload.size()) + std::string(payload);
}

std::string raw(const auto& id) { return std::string(id.bytes().begin(), id.bytes().end()); }

nlohmann::json request_of(const fake::JournalEntry& entry) {
  return nlohmann::json::parse(entry.request);
}

// The spans of one name, in the order opened.
std::vector<CapturedSpan> spans_named(const ScopedCapture& capture, std::string_view name) {
  std::vector<CapturedSpan> out;
  for (auto& span : capture->spans()) {
    if (span.name == name) out.push_back(span);
  }
  return out;
}

// The names of the spans in which a failure was logged, in order.
std::vector<std::string> failure_spans(const ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture->events()) {
    if (event.field("error") != nullptr) out.push_back(event.parent_name);
  }
  return out;
}

class VcsWrites : public FakeServiceTest {
 protected:
  const fake::ChangeState& base() { return repo_.changes.at("base"); }
  const fake::ChangeState& work() { return repo_.changes.at("work"); }

  // A new change on the base commit, made through the store so the journal stays clean.
  ChangeId fresh_change() {
    auto state = fake_->store().create_change(repo_.id, {base().commit.oid});
    EXPECT_TRUE(state.ok());
    return ChangeId(state->change.id);
  }

  // Every file and link of a commit's tree: path to (wire mode, content), read back through the
  // client's reads.
  std::map<std::string, std::pair<std::uint32_t, std::string>> files_of(const CommitId& commit) {
    VcsClient vcs = client();
    auto record = vcs.get_commit(commit);
    EXPECT_TRUE(record.ok() && record->tree_oid);
    std::map<std::string, std::pair<std::uint32_t, std::string>> out;
    walk(vcs, protocol::TreeId(record->tree_oid->value), "", out);
    return out;
  }

  // What `change` holds now: snapshotted through `vcs` (with its last_op_id), then read back.
  std::map<std::string, std::pair<std::uint32_t, std::string>> files_after(const VcsClient& vcs,
                                                                           const ChangeId& change) {
    auto snap = vcs.snapshot(change, "after");
    EXPECT_TRUE(snap.ok() && snap->commit_oid);
    if (!snap.ok() || !snap->commit_oid) return {};
    return files_of(CommitId(snap->commit_oid->value));
  }

 private:
  void walk(const VcsClient& vcs, const protocol::TreeId& tree, const std::string& prefix,
            std::map<std::string, std::pair<std::uint32_t, std::string>>& out) {
    auto stream = vcs.list_tree(tree, std::nullopt);
    while (auto item = stream.next()) {
      ASSERT_TRUE(item->ok());
      const protocol::TreeEntry& entry = item->value();
      const std::string path = prefix + entry.name;
      if (entry.entry_kind() == protocol::TreeEntryKind::Tree) {
        walk(vcs, protocol::TreeId(entry.target_oid->value), path + "/", out);
        continue;
      }
      auto blob = vcs.get_blob(entry.target_oid->value, 0, 0);
      ASSERT_TRUE(blob.ok());
      out[path] = {entry.mode, std::string(blob->begin(), blob->end())};
    }
  }
};

// ---- Forking ----------------------------------------------------------------------------------

TEST_F(VcsWrites, ForkFromACommitSendsOneParentAndNothingElse) {
  ScopedCapture capture(Level::Debug);
  auto change = client().create_from_commit(commit_id_of(base()));
  ASSERT_TRUE(change.ok()) << fmt::format("{}", change.error());
  ASSERT_TRUE(change->id && change->current_commit);
  EXPECT_NE(*change->id, change_id_of(base()));
  EXPECT_EQ(change->current_commit->parent_oids,
            std::vector<protocol::Oid>{protocol::Oid{base().commit.oid}});

  auto journal = control().journal("CreateChange");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].request_bytes,
            delimited('\x0a', repo_.id) + "\x22\x16\x0a\x14" + raw(commit_id_of(base())));
  auto span = capture->find_span("create_from_commit");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "kivo_dev::client::vcs");
  EXPECT_EQ(span->level, Level::Debug);
  EXPECT_EQ(span->fields.size(), 1u);
  EXPECT_EQ(span->field_text("repo_id"), repo_.id);
}

TEST_F(VcsWrites, ForkFromARevisionNestsItsSpans) {
  struct Case {
    std::string name;
    std::function<support::Result<protocol::Change, VcsError>(const VcsClient&)> run;
    CommitId expected_base;
    // Outermost first; the last two spans are siblings under the one before them.
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"bookmark",
       [](const VcsClient& c) { return c.create_from_rev(RepoTarget::bookmark("topic")); },
       commit_id_of(work()),
       {"create_from_rev", "create_from_ref", "resolve_ref"}},
      {"change",
       [&](const VcsClient& c) {
         return c.create_from_rev(RepoTarget::change(change_id_of(base())));
       },
       commit_id_of(base()),
       {"create_from_rev", "create_from_change", "get_change"}},
      {"ref",
       [](const VcsClient& c) { return c.create_from_ref("refs/heads/main"); },
       commit_id_of(base()),
       {"create_from_ref", "resolve_ref"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture(Level::Debug);
    control().clear_journal();
    auto change = c.run(client());
    ASSERT_TRUE(change.ok()) << c.name << ": " << fmt::format("{}", change.error());
    EXPECT_EQ(change->current_commit->parent_oids,
              std::vector<protocol::Oid>{protocol::Oid{c.expected_base.bytes()}})
        << c.name;
    EXPECT_EQ(control().journal("CreateChange").size(), 1u) << c.name;

    // Each span's parent is the one before it; create_from_commit sits beside the lookup.
    std::vector<CapturedSpan> chain;
    for (const std::string& name : c.chain) {
      auto spans = spans_named(capture, name);
      ASSERT_EQ(spans.size(), 1u) << c.name << " " << name;
      chain.push_back(spans[0]);
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].parent_id, chain[i - 1].id) << c.name << " " << chain[i].name;
    }
    auto fork = capture->find_span("create_from_commit");
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->parent_id, chain[chain.size() - 2].id) << c.name;
  }
}

TEST_F(VcsWrites, ForkSpansRecordTheirArguments) {
  ScopedCapture capture(Level::Debug);
  VcsClient vcs = client();
  ASSERT_TRUE(vcs.create_from_rev(RepoTarget::bookmark("topic")).ok());
  ASSERT_TRUE(vcs.create_from_change(change_id_of(work())).ok());
  auto rev = capture->find_span("create_from_rev");
  EXPECT_EQ(rev->field_text("rev"), "Bookmark(\"topic\")");
  EXPECT_EQ(rev->field_text("repo_id"), repo_.id);
  auto ref = capture->find_span("create_from_ref");
  EXPECT_EQ(ref->field_text("base_ref_name"), "refs/heads/topic");
  EXPECT_EQ(ref->field_text("repo_id"), repo_.id);
  auto change = capture->find_span("create_from_change");
  EXPECT_EQ(change->field_text("change_id"), protocol::debug_string(change_id_of(work())));
  EXPECT_EQ(change->field_text("repo_id"), repo_.id);
}

TEST_F(VcsWrites, BookmarkForkNeedsOnlyATarget) {
  control().script("ResolveRef", fake::FaultAction::drop_field("ref.change_id"));
  auto forked = client().create_from_rev(RepoTarget::bookmark("main"));
  ASSERT_TRUE(forked.ok()) << fmt::format("{}", forked.error());

  ScopedCapture capture(Level::Debug);
  control().clear_journal();
  control().script("ResolveRef", fake::FaultAction::drop_field("ref.target_oid"));
  auto untargeted = client().create_from_rev(RepoTarget::bookmark("main"));
  ASSERT_FALSE(untargeted.ok());
  EXPECT_EQ(fmt::format("{}", untargeted.error()),
            "code: 'Some requested entity was not found', message: \"ref has no target OID\"");
  EXPECT_TRUE(control().journal("CreateChange").empty());
  EXPECT_EQ(failure_spans(capture),
            (std::vector<std::string>{"create_from_ref", "create_from_rev"}));
}

TEST_F(VcsWrites, FailedLookupsSendNoFork) {
  ScopedCapture capture(Level::Debug);
  VcsClient vcs = client();
  auto by_bookmark = vcs.create_from_rev(RepoTarget::bookmark("no-such-bookmark"));
  ASSERT_FALSE(by_bookmark.ok());
  EXPECT_EQ(by_bookmark.error().status.code, StatusCode::NotFound);
  auto by_change = vcs.create_from_rev(RepoTarget::change(ChangeId()));
  ASSERT_FALSE(by_change.ok());
  EXPECT_EQ(by_change.error().status.code, StatusCode::NotFound);
  // A change record without a commit.
  control().script("GetChange", fake::FaultAction::raw_reply("\x0a\x14\x0a\x12\x0a\x10" +
                                                             std::string(16, '\0')));
  auto no_commit = vcs.create_from_change(change_id_of(base()));
  ASSERT_FALSE(no_commit.ok());
  EXPECT_EQ(no_commit.error().status.message,
            "change has no current commit (unexpected server state)");

  EXPECT_TRUE(control().journal("CreateChange").empty());
  // Logged once by each operation the failure passes through.
  EXPECT_EQ(
      failure_spans(capture),
      (std::vector<std::string>{"resolve_ref", "create_from_ref", "create_from_rev", "get_change",
                                "create_from_change", "create_from_rev", "create_from_change"}));
}

TEST_F(VcsWrites, ForkReplyWithoutAChangeFailsAfterOneRequest) {
  control().script("CreateChange", fake::FaultAction::drop_field("change"));
  auto change = client().create_from_commit(commit_id_of(base()));
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(fmt::format("{}", change.error()),
            "code: 'Internal error', message: \"server returned empty change\"");
  EXPECT_EQ(control().journal("CreateChange").size(), 1u);
}

TEST_F(VcsWrites, TransientForkFailureSendsTheWholeForkAgain) {
  control().script("CreateChange", fake::FaultAction::fail(fake::Code::kUnavailable, "blip"));
  auto change = client().create_from_commit(commit_id_of(base()));
  ASSERT_TRUE(change.ok()) << fmt::format("{}", change.error());
  auto journal = control().journal("CreateChange");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].request_bytes, journal[1].request_bytes);
}

// ---- Bookmarks --------------------------------------------------------------------------------

TEST_F(VcsWrites, CreateBookmarkAndCreateAnExistingOne) {
  ScopedCapture capture(Level::Debug);
  VcsClient vcs = client();
  auto created = vcs.create_bookmark("feature", commit_id_of(work()));
  ASSERT_TRUE(created.ok()) << fmt::format("{}", created.error());
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ((*created)->bookmark_name, "feature");
  EXPECT_EQ((*created)->commit_oid, protocol::Oid{work().commit.oid});
  EXPECT_EQ(control().journal("CreateBookmark").at(0).request_bytes,
            delimited('\x0a', repo_.id) + delimited('\x12', "feature") + "\x1a\x16\x0a\x14" +
                raw(commit_id_of(work())));
  auto ref = vcs.resolve_ref("refs/heads/feature");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->target_oid, protocol::Oid{work().commit.oid});
  auto span = capture->find_span("create_bookmark");
  EXPECT_EQ(span->fields.size(), 1u);
  EXPECT_EQ(span->field_text("repo_id"), repo_.id);

  control().clear_journal();
  auto existing = vcs.create_bookmark("main", commit_id_of(work()));
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().status.code, StatusCode::AlreadyExists);
  EXPECT_EQ(control().journal("CreateBookmark").size(), 1u);
  EXPECT_EQ(failure_spans(capture), std::vector<std::string>{"create_bookmark"});
}

TEST_F(VcsWrites, MoveBookmarkIsGuardedByTheSequence) {
  ScopedCapture capture(Level::Debug);
  VcsClient vcs = client();
  auto before = vcs.resolve_ref("refs/heads/topic");
  ASSERT_TRUE(before.ok());
  const std::uint64_t seq = before->update_seq;
  ASSERT_NE(seq, 0u);

  for (std::uint64_t stale : {seq + 7, std::uint64_t{0}}) {
    control().clear_journal();
    auto moved = vcs.move_bookmark("topic", commit_id_of(base()), stale);
    ASSERT_FALSE(moved.ok()) << stale;
    EXPECT_EQ(moved.error().status.code, StatusCode::FailedPrecondition);
    auto journal = control().journal("MoveBookmark");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].object, "topic");
    // 0 is the field's default and is left off the wire.
    EXPECT_EQ(request_of(journal[0]).contains("expected_update_seq"), stale != 0) << stale;
  }
  EXPECT_EQ(spans_named(capture, "move_bookmark").at(0).field_text("expected_update_seq"),
            std::to_string(seq + 7));

  auto moved = vcs.move_bookmark("topic", commit_id_of(base()), seq);
  ASSERT_TRUE(moved.ok()) << fmt::format("{}", moved.error());
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->commit_oid, protocol::Oid{base().commit.oid});
  EXPECT_GT((*moved)->update_seq, seq);
  auto after = vcs.resolve_ref("refs/heads/topic");
  EXPECT_EQ(after->target_oid, protocol::Oid{base().commit.oid});
}

TEST_F(VcsWrites, BookmarkReplyWithoutARecordIsASuccess) {
  VcsClient vcs = client();
  control().script("CreateBookmark", fake::FaultAction::drop_field("bookmark"));
  auto created = vcs.create_bookmark("feature", commit_id_of(base()));
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created->has_value());
  const std::uint64_t seq = vcs.resolve_ref("refs/heads/feature")->update_seq;
  control().script("MoveBookmark", fake::FaultAction::drop_field("bookmark"));
  auto moved = vcs.move_bookmark("feature", commit_id_of(work()), seq);
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(moved->has_value());
}

// ---- File operations and snapshots ------------------------------------------------------------

TEST_F(VcsWrites, EachOperationShowsInTheSnapshotTree) {
  VcsClient vcs = client();
  auto forked = vcs.create_from_commit(commit_id_of(base()));
  ASSERT_TRUE(forked.ok());
  const ChangeId change = *forked->id;

  std::vector<support::Result<protocol::ApplyOpsResponse, VcsError>> replies;
  replies.push_back(vcs.create_file(change, "new.txt", bytes_of("fresh"), std::nullopt));
  replies.push_back(vcs.modify_file(change, "a.txt", bytes_of("edited")));
  replies.push_back(vcs.delete_path(change, "c.txt", false));
  replies.push_back(vcs.move_path(change, "b.txt", "moved/b.txt"));
  replies.push_back(vcs.set_mode(change, "d/e.txt", 0100755));
  replies.push_back(vcs.set_symlink(change, "ln", "a.txt"));
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.ok()) << fmt::format("{}", reply.error());
    EXPECT_EQ(reply->applied_ops_count, 1u);
    EXPECT_EQ(reply->change_id, change);
  }
  auto snap = vcs.snapshot(change, "write new.txt");
  ASSERT_TRUE(snap.ok()) << fmt::format("{}", snap.error());
  ASSERT_TRUE(snap->commit_oid);
  const CommitId commit(snap->commit_oid->value);

  using File = std::pair<std::uint32_t, std::string>;
  EXPECT_EQ(files_of(commit), (std::map<std::string, File>{
                                  {"a.txt", {100644, "edited"}},
                                  {"d/e.txt", {100755, "deep"}},
                                  {"link", {120000, "a.txt"}},
                                  {"ln", {120000, "a.txt"}},
                                  {"moved/b.txt", {100644, "0123456789abcdefghij"}},
                                  {"new.txt", {100644, "fresh"}},
                              }));
  EXPECT_EQ(vcs.get_commit(commit)->message, "write new.txt");
}

TEST_F(VcsWrites, EveryRequestCarriesThePreviousReplysOpId) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  // A fresh client sends 0, present on the wire.
  ASSERT_TRUE(vcs.snapshot(change, "").ok());
  std::vector<std::uint64_t> replied;
  for (const char* path : {"one", "two", "three"}) {
    auto reply = vcs.create_file(change, path, bytes_of(path), std::nullopt);
    ASSERT_TRUE(reply.ok()) << fmt::format("{}", reply.error());
    replied.push_back(reply->last_op_id);
    EXPECT_EQ(vcs.last_op_id(), reply->last_op_id);
  }
  ASSERT_TRUE(vcs.snapshot(change, "a").ok());
  ASSERT_TRUE(vcs.snapshot(change, "b").ok());

  auto applies = control().journal("ApplyOps");
  ASSERT_EQ(applies.size(), 3u);
  EXPECT_EQ(request_of(applies[0])["last_op_id"], "0");
  EXPECT_EQ(request_of(applies[1])["last_op_id"], std::to_string(replied[0]));
  EXPECT_EQ(request_of(applies[2])["last_op_id"], std::to_string(replied[1]));
  EXPECT_NE(replied[0], replied[1]);

  // Snapshots carry exactly the repository, the change, the remembered id and the message;
  // they leave the remembered id as it was.
  auto snapshots = control().journal("SnapshotChange");
  ASSERT_EQ(snapshots.size(), 3u);
  const std::string head = delimited('\x0a', repo_.id) + "\x12\x12\x0a\x10" + raw(change);
  EXPECT_EQ(snapshots[0].request_bytes, head + "\x18" + varint(0));
  EXPECT_EQ(snapshots[1].request_bytes,
            head + "\x18" + varint(replied[2]) + delimited('\x22', "a"));
  EXPECT_EQ(snapshots[2].request_bytes,
            head + "\x18" + varint(replied[2]) + delimited('\x22', "b"));
  EXPECT_EQ(vcs.last_op_id(), replied[2]);
}

TEST_F(VcsWrites, OperationsOnTheWire) {
  struct Case {
    std::string name;
    std::function<support::Result<protocol::ApplyOpsResponse, VcsError>(VcsClient&,
                                                                        const ChangeId&)>
        run;
    std::string op;  // the Op's bytes
  };
  const Case cases[] = {
      // No mode given: 33188. Empty content is still the bytes member.
      {"create_file",
       [](VcsClient& v, const ChangeId& c) { return v.create_file(c, "e", {}, std::nullopt); },
       delimited('\x0a', delimited('\x0a', "e") + delimited('\x22', "") + "\x18" + varint(33188))},
      // A mode of 0 is sent, which leaves it off the wire.
      {"create_file",
       [](VcsClient& v, const ChangeId& c) { return v.create_file(c, "z", bytes_of("x"), 0); },
       delimited('\x0a', delimited('\x0a', "z") + delimited('\x22', "x"))},
      {"modify_file", [](VcsClient& v, const ChangeId& c) { return v.modify_file(c, "a.txt", {}); },
       delimited('\x32', delimited('\x0a', "a.txt") + delimited('\x1a', ""))},
      // false is left off the wire.
      {"delete_path",
       [](VcsClient& v, const ChangeId& c) { return v.delete_path(c, "c.txt", false); },
       delimited('\x12', delimited('\x0a', "c.txt"))},
      {"delete_path", [](VcsClient& v, const ChangeId& c) { return v.delete_path(c, "d", true); },
       delimited('\x12', delimited('\x0a', "d") + "\x10\x01")},
      {"move_path", [](VcsClient& v, const ChangeId& c) { return v.move_path(c, "b.txt", "f"); },
       delimited('\x1a', delimited('\x0a', "b.txt") + delimited('\x12', "f"))},
      {"set_mode", [](VcsClient& v, const ChangeId& c) { return v.set_mode(c, "a.txt", 0755); },
       delimited('\x22', delimited('\x0a', "a.txt") + "\x10" + varint(0755))},
      {"set_symlink",
       [](VcsClient& v, const ChangeId& c) { return v.set_symlink(c, "l", "a.txt"); },
       delimited('\x2a', delimited('\x0a', "l") + delimited('\x12', "a.txt"))},
  };
  for (const Case& c : cases) {
    ScopedCapture capture(Level::Debug);
    control().clear_journal();
    VcsClient vcs = client();
    const ChangeId change = fresh_change();
    auto reply = c.run(vcs, change);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << fmt::format("{}", reply.error());
    auto journal = control().journal("ApplyOps");
    ASSERT_EQ(journal.size(), 1u) << c.name;
    // Exactly one operation after the repository, the change and last_op_id 0.
    EXPECT_EQ(journal[0].request_bytes, delimited('\x0a', repo_.id) + "\x12\x12\x0a\x10" +
                                            raw(change) + "\x18" + varint(0) +
                                            delimited('\x22', c.op))
        << c.name;

    auto outer = capture->find_span(c.name);
    auto inner = capture->find_span("apply_ops");
    ASSERT_TRUE(outer && inner) << c.name;
    EXPECT_EQ(inner->parent_id, outer->id) << c.name;
    EXPECT_EQ(outer->field_text("change_id"), protocol::debug_string(change)) << c.name;
    EXPECT_EQ(outer->field_text("repo_id"), repo_.id) << c.name;
    EXPECT_EQ(inner->field_text("op_count"), "1") << c.name;
    EXPECT_EQ(inner->field_text("change_id"), protocol::debug_string(change)) << c.name;
    EXPECT_EQ(inner->field_text("repo_id"), repo_.id) << c.name;
  }
}

TEST_F(VcsWrites, BuilderSpansRecordModeAndRecursive) {
  ScopedCapture capture(Level::Debug);
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "x", {}, std::nullopt).ok());
  ASSERT_TRUE(vcs.create_file(change, "y", {}, 0100755).ok());
  ASSERT_TRUE(vcs.delete_path(change, "y", false).ok());
  auto creates = spans_named(capture, "create_file");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].field_text("mode"), "None");
  EXPECT_EQ(creates[1].field_text("mode"), "Some(33261)");
  EXPECT_EQ(capture->find_span("delete_path")->field_text("recursive"), "false");
}

TEST_F(VcsWrites, ApplyOpsSendsTheListInOrder) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  std::vector<protocol::Op> ops{
      protocol::Op{protocol::CreateFile{"n", protocol::Bytes{'1'}, kDefaultFileMode}},
      protocol::Op{protocol::MovePath{"n", "m"}},
  };
  auto reply = vcs.apply_ops(change, ops);
  ASSERT_TRUE(reply.ok()) << fmt::format("{}", reply.error());
  EXPECT_EQ(reply->applied_ops_count, 2u);
  auto request = request_of(control().journal("ApplyOps").at(0));
  ASSERT_EQ(request["ops"].size(), 2u);
  EXPECT_TRUE(request["ops"][0].contains("create_file"));
  EXPECT_TRUE(request["ops"][1].contains("move_path"));
  EXPECT_EQ(vcs.last_op_id(), reply->last_op_id);
}

TEST_F(VcsWrites, TransientApplyOpsFailureIsRetriedWithTheSameOpId) {
  ScopedCapture capture(Level::Debug);
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "one", bytes_of("1"), std::nullopt).ok());
  const std::uint64_t first = vcs.last_op_id();
  control().clear_journal();
  control().script("ApplyOps", fake::FaultAction::fail(fake::Code::kUnavailable, "blip"));
  auto reply = vcs.modify_file(change, "one", bytes_of("2"));
  ASSERT_TRUE(reply.ok()) << fmt::format("{}", reply.error());
  auto journal = control().journal("ApplyOps");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].request_bytes, journal[1].request_bytes);
  EXPECT_EQ(request_of(journal[1])["last_op_id"], std::to_string(first));
  EXPECT_EQ(vcs.last_op_id(), reply->last_op_id);
  auto warnings = capture->events_with_message("retrying gRPC call after transient error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].parent_name, "apply_ops");
}

// A request the client knows it will not send fails at once, and only that request.
TEST_F(VcsWrites, ARequestOverTheSendLimitFailsAtOnceAndIsNeverSent) {
  VcsClient vcs = client();
  vcs.grpc.max_request_bytes = 1000;
  const ChangeId change = fresh_change();
  control().clear_journal();
  ASSERT_TRUE(vcs.create_file(change, "small", bytes_of(std::string(100, 's')), std::nullopt).ok());
  auto big = vcs.create_file(change, "big", bytes_of(std::string(2000, 'b')), std::nullopt);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().status.code, StatusCode::ResourceExhausted);
  EXPECT_TRUE(big.error().status.conclusive);
  EXPECT_EQ(control().journal("ApplyOps").size(), 1u);
}

TEST_F(VcsWrites, FailedApplyKeepsTheOpIdAndLogsInBothSpans) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "one", bytes_of("1"), std::nullopt).ok());
  const std::uint64_t kept = vcs.last_op_id();
  ASSERT_NE(kept, 0u);

  ScopedCapture capture(Level::Debug);
  auto missing = vcs.modify_file(change, "no/such/file", bytes_of("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status.code, StatusCode::NotFound);
  EXPECT_EQ(vcs.last_op_id(), kept);
  EXPECT_EQ(failure_spans(capture), (std::vector<std::string>{"apply_ops", "modify_file"}));

  // Transient failures until the policy gives up keep it too.
  RetryConfig retry = testing::fast_retry();
  retry.max_elapsed_time = std::chrono::milliseconds(20);
  vcs.retry = retry;
  control().script("ApplyOps", fake::FaultAction::fail(fake::Code::kUnavailable, "down"), 100);
  ASSERT_FALSE(vcs.modify_file(change, "one", bytes_of("x")).ok());
  control().clear_scripts();
  EXPECT_EQ(vcs.last_op_id(), kept);
}

TEST_F(VcsWrites, ReplyWithoutAnOpIdResetsItToZero) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "one", bytes_of("1"), std::nullopt).ok());
  ASSERT_NE(vcs.last_op_id(), 0u);
  control().script("ApplyOps", fake::FaultAction::drop_field("last_op_id"));
  ASSERT_TRUE(vcs.modify_file(change, "one", bytes_of("2")).ok());
  EXPECT_EQ(vcs.last_op_id(), 0u);
  control().clear_journal();
  ASSERT_TRUE(vcs.modify_file(change, "one", bytes_of("3")).ok());
  EXPECT_EQ(request_of(control().journal("ApplyOps").at(0))["last_op_id"], "0");
}

// A reply without a change id is the change the request went to; one that names another change
// fails the call, and its op id is not taken.
TEST_F(VcsWrites, ApplyOpsReplyNamingAnotherChangeFails) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "one", bytes_of("1"), std::nullopt).ok());
  const std::uint64_t kept = vcs.last_op_id();
  const ChangeId other = fresh_change();
  // ApplyOpsResponse { change_id: other, last_op_id: 99, applied_ops_count: 1 }
  control().script("ApplyOps",
                   fake::FaultAction::raw_reply(delimited('\x0a', delimited('\x0a', raw(other))) +
                                                "\x18\x63" + "\x20\x01"));
  auto named = vcs.modify_file(change, "one", bytes_of("2"));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().status.code, StatusCode::Internal);
  EXPECT_EQ(named.error().status.message,
            fmt::format("ApplyOps reply names change {}, not the change {} it was sent to", other,
                        change));
  EXPECT_EQ(vcs.last_op_id(), kept);

  control().script("ApplyOps", fake::FaultAction::drop_field("change_id"));
  auto unnamed = vcs.modify_file(change, "one", bytes_of("3"));
  ASSERT_TRUE(unnamed.ok()) << fmt::format("{}", unnamed.error());
  EXPECT_NE(vcs.last_op_id(), kept);
}

// A reply that counts other than all the operations sent as applied (an empty one counts none)
// fails the call, so the caller keeps them to send again; its op id is not taken.
TEST_F(VcsWrites, ApplyOpsReplyThatAppliedNoneFails) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "one", bytes_of("1"), std::nullopt).ok());
  const std::uint64_t kept = vcs.last_op_id();
  // ApplyOpsResponse {}, then { change_id: change, last_op_id: 99, applied_ops_count: 0 }
  for (const std::string& reply :
       {std::string(), delimited('\x0a', delimited('\x0a', raw(change))) + "\x18\x63"}) {
    control().script("ApplyOps", fake::FaultAction::raw_reply(reply));
    auto applied = vcs.modify_file(change, "one", bytes_of("2"));
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().status.code, StatusCode::Internal);
    EXPECT_EQ(applied.error().status.message,
              "ApplyOps reply says 0 of the 1 operations sent were applied");
    EXPECT_EQ(vcs.last_op_id(), kept);
  }
}

// A snapshot reply that names another change gives no commit of the change snapshotted.
TEST_F(VcsWrites, SnapshotReplyNamingAnotherChangeFails) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  const ChangeId other = fresh_change();
  // SnapshotChangeResponse { change_id: other, commit_oid: 20 bytes 0x11 }
  control().script(
      "SnapshotChange",
      fake::FaultAction::raw_reply(delimited('\x0a', delimited('\x0a', raw(other))) +
                                   delimited('\x12', delimited('\x0a', std::string(20, '\x11')))));
  auto snap = vcs.snapshot(change, "m");
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().status.code, StatusCode::Internal);
  EXPECT_EQ(snap.error().status.message,
            fmt::format("SnapshotChange reply names change {}, not the change {} it was sent to",
                        other, change));
}

TEST_F(VcsWrites, SnapshotWithoutACommitIsASuccessInItsSpan) {
  ScopedCapture capture(Level::Debug);
  const ChangeId change = fresh_change();
  control().script("SnapshotChange", fake::FaultAction::drop_field("commit_oid"));
  auto snap = client().snapshot(change, "write a.txt");
  ASSERT_TRUE(snap.ok()) << fmt::format("{}", snap.error());
  EXPECT_FALSE(snap->commit_oid);
  EXPECT_EQ(snap->change_id, change);
  auto span = capture->find_span("snapshot");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->field_text("change_id"), protocol::debug_string(change));
  EXPECT_EQ(span->field_text("message"), "write a.txt");
  EXPECT_EQ(span->field_text("repo_id"), repo_.id);
}

// The write handle sets the id from a change it forks or switches to; the next requests carry it.
TEST_F(VcsWrites, SetOpIdIsSentNext) {
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  vcs.set_last_op_id(42);
  EXPECT_EQ(vcs.last_op_id(), 42u);
  ASSERT_TRUE(vcs.snapshot(change, "").ok());
  ASSERT_TRUE(vcs.create_file(change, "x", bytes_of("x"), std::nullopt).ok());
  EXPECT_EQ(request_of(control().journal("SnapshotChange").at(0))["last_op_id"], "42");
  EXPECT_EQ(request_of(control().journal("ApplyOps").at(0))["last_op_id"], "42");
}

// Builders called at once from many threads on one client: each request carries the id of the
// reply before it, so no two requests send the same last_op_id.
TEST_F(VcsWrites, ConcurrentBuildersNeverSendAnOpIdTwice) {
  constexpr int kThreads = 16;
  constexpr int kFilesEach = 20;
  VcsClient vcs = client();
  const ChangeId change = fresh_change();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        const std::string path = fmt::format("t{}/f{}", t, i);
        auto reply = vcs.create_file(change, path, bytes_of(path), std::nullopt);
        EXPECT_TRUE(reply.ok()) << fmt::format("{}", reply.error());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> sent;
  for (const auto& entry : control().journal("ApplyOps")) {
    const std::string id = request_of(entry).value("last_op_id", "0");
    EXPECT_TRUE(sent.insert(id).second) << "last_op_id " << id << " sent twice";
  }
  EXPECT_EQ(sent.size(), std::size_t{kThreads * kFilesEach});
  EXPECT_EQ(vcs.last_op_id(), std::uint64_t{kThreads * kFilesEach});
}

// ---- Requests whose outcome is not known ------------------------------------------------------

// A client whose attempts give up after 200 ms without an answer, and whose calls make a second
// attempt 300 ms later and no third.
VcsClient doubting(VcsClient vcs) {
  RetryConfig retry = testing::fast_retry();
  retry.initial_interval = std::chrono::milliseconds(300);
  retry.max_elapsed_time = std::chrono::milliseconds(700);
  vcs.retry = retry;
  vcs.grpc.stall_limit = std::chrono::milliseconds(200);
  return vcs;
}

// Waits (at most 20 s) until the change's last_op_id is past `op_id` by `moves` operations.
bool applied_by(const VcsClient& vcs, const ChangeId& change, std::uint64_t op_id,
                std::uint64_t moves = 1) {
  for (int i = 0; i < 400; ++i) {
    auto now = vcs.get_change(change);
    if (now.ok() && now->last_op_id >= op_id + moves) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The service holds the first attempt past its deadline and applies it before the retry comes:
// the retry is refused with the first attempt's own effect, and the call succeeds.
TEST_F(VcsWrites, ARetryRefusedByItsOwnEarlierAttemptSucceeds) {
  struct Case {
    const char* name;
    std::function<support::Result<protocol::ApplyOpsResponse, VcsError>(VcsClient&,
                                                                        const ChangeId&)>
        call;
    std::map<std::string, std::string> files;  // path to content after the call
  };
  const std::vector<Case> cases = {
      {"create",
       [](VcsClient& v, const ChangeId& c) {
         return v.create_file(c, "new.txt", bytes_of("made"), std::nullopt);
       },
       {{"new.txt", "made"}, {"one", "1"}}},
      {"delete",
       [](VcsClient& v, const ChangeId& c) { return v.delete_path(c, "one", false); },
       {}},
      {"move",
       [](VcsClient& v, const ChangeId& c) { return v.move_path(c, "one", "two"); },
       {{"two", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VcsClient vcs = doubting(client());
    const ChangeId change = fresh_change();
    ASSERT_TRUE(vcs.create_file(change, "one", bytes_of("1"), std::nullopt).ok());
    control().clear_journal();
    control().script("ApplyOps", fake::FaultAction::delay_by(std::chrono::milliseconds(350)));
    auto reply = c.call(vcs, change);
    ASSERT_TRUE(reply.ok()) << fmt::format("{}", reply.error());
    // At least one retry (a busy machine may need more than one).
    EXPECT_GE(control().journal("ApplyOps").size(), 2u);
    auto now = vcs.get_change(change);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(vcs.last_op_id(), now->last_op_id);
    std::map<std::string, std::string> files;
    for (const auto& [path, entry] : files_after(vcs, change)) {
      if (path == "one" || path == "two" || path == "new.txt") files[path] = entry.second;
    }
    EXPECT_EQ(files, c.files);
  }
}

// A call that gave up after its request went out says the request may still take effect; one
// that never sent it says nothing of the kind. Both keep their codes.
TEST_F(VcsWrites, AGivenUpCallSaysWhetherItsRequestMayStillTakeEffect) {
  VcsClient vcs = doubting(client());
  vcs.grpc.progress = std::make_shared<ServiceProgress>();
  const ChangeId change = fresh_change();
  control().script("ApplyOps", fake::FaultAction::delay_by(std::chrono::milliseconds(600)), 4);
  auto gave_up = vcs.create_file(change, "late.txt", bytes_of("x"), std::nullopt);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().status.code, StatusCode::DeadlineExceeded);
  EXPECT_NE(gave_up.error().status.message.find("may still take effect"), std::string::npos)
      << gave_up.error().status.message;

  // An operation that began long ago, on a service that has answered nothing since: not sent.
  control().clear_journal();
  OperationStart long_ago(std::chrono::steady_clock::now() - std::chrono::seconds(5));
  auto unsent = vcs.create_file(change, "never.txt", bytes_of("y"), std::nullopt);
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().status.code, StatusCode::DeadlineExceeded);
  EXPECT_TRUE(unsent.error().status.message.starts_with("not sent: "))
      << unsent.error().status.message;
  EXPECT_EQ(unsent.error().status.message.find("may still take effect"), std::string::npos);
  EXPECT_TRUE(control().journal("ApplyOps").empty());
}

// A request given up and applied later: the next call on its name, refused for it, carries the
// caller's intent through, and a call acknowledged while the service still held it is sent again
// once the late application is seen.
TEST_F(VcsWrites, ALateApplicationNeitherFailsNorUndoesTheCallsAfterIt) {
  VcsClient vcs = doubting(client());
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "one", bytes_of("1"), std::nullopt).ok());
  ASSERT_TRUE(vcs.create_file(change, "two", bytes_of("2"), std::nullopt).ok());
  // Every attempt the call makes is held until the call has given up; then the scripts that are
  // left go, so the calls after it are answered at once, and the held attempts wait for
  // release(). How many attempts the call made depends on how busy the machine is: the count is
  // read from the journal.
  auto give_up = [&](const std::function<bool()>& call) {
    control().clear_journal();
    control().script("ApplyOps", fake::FaultAction::hang(), 100);
    const bool failed = !call();
    control().clear_scripts();
    const auto held = static_cast<std::uint32_t>(control().journal("ApplyOps").size());
    EXPECT_TRUE(control().wait_for_hanging("ApplyOps", held, std::chrono::seconds(20)));
    return failed ? held : 0u;
  };
  // The delete's attempts are applied once released (all but the first refused: nothing to do).
  const std::uint64_t before = vcs.last_op_id();
  ASSERT_GT(give_up([&] { return vcs.delete_path(change, "one", false).ok(); }), 0u);
  control().release("ApplyOps");
  ASSERT_TRUE(applied_by(vcs, change, before));
  // The write of the file the caller still has is refused "not found": it makes it.
  auto write = vcs.modify_file(change, "one", bytes_of("again"));
  ASSERT_TRUE(write.ok()) << fmt::format("{}", write.error());

  // A mode held by the service (every attempt) while the next mode goes out and lands, then
  // applied once for each attempt.
  const std::uint32_t held =
      give_up([&] { return vcs.set_mode(change, "two", protocol::file_mode::kExec).ok(); });
  ASSERT_GT(held, 0u);
  ASSERT_TRUE(vcs.in_doubt(change, "two"));
  ASSERT_TRUE(vcs.set_mode(change, "two", protocol::file_mode::kFile).ok());
  const std::uint64_t acknowledged = vcs.last_op_id();
  control().release("ApplyOps");
  ASSERT_TRUE(applied_by(vcs, change, acknowledged, held));
  ASSERT_TRUE(vcs.create_file(change, "three", bytes_of("3"), std::nullopt).ok());
  EXPECT_FALSE(vcs.take_settled().empty());

  auto files = files_after(vcs, change);
  EXPECT_EQ(files["one"].second, "again");
  EXPECT_EQ(files["two"].first, protocol::tree_mode::kFile);
  EXPECT_EQ(files["three"].second, "3");
}

// A move or removal of a directory given up and applied later: a write of a file below it,
// refused for it or acknowledged while the service still held it, lands at the name it was sent
// to.
TEST_F(VcsWrites, ALateApplicationOnADirectoryLosesNoWriteBelowIt) {
  struct Case {
    const char* name;
    std::function<support::Result<protocol::ApplyOpsResponse, VcsError>(VcsClient&,
                                                                        const ChangeId&)>
        late;
    bool write_while_held;
  };
  const auto move = [](VcsClient& v, const ChangeId& c) { return v.move_path(c, "d", "e"); };
  const auto remove = [](VcsClient& v, const ChangeId& c) { return v.delete_path(c, "d", true); };
  const std::vector<Case> cases = {
      {"move, then the write", move, false},
      {"move, the write while it is held", move, true},
      {"removal, then the write", remove, false},
      {"removal, the write while it is held", remove, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VcsClient vcs = doubting(client());
    const ChangeId change = fresh_change();
    ASSERT_TRUE(vcs.create_file(change, "d/x", bytes_of("1"), std::nullopt).ok());
    // Every attempt is held, then let go together: one moves or removes, the others are refused.
    control().script("ApplyOps", fake::FaultAction::hang(0), 100);
    const std::uint64_t before = vcs.last_op_id();
    ASSERT_FALSE(c.late(vcs, change).ok());
    control().clear_scripts();
    if (!c.write_while_held) {
      control().release("ApplyOps");
      ASSERT_TRUE(applied_by(vcs, change, before));
    }
    auto write = vcs.modify_file(change, "d/x", bytes_of("again"));
    ASSERT_TRUE(write.ok()) << fmt::format("{}", write.error());
    if (c.write_while_held) {
      const std::uint64_t acknowledged = vcs.last_op_id();
      control().release("ApplyOps");
      ASSERT_TRUE(applied_by(vcs, change, acknowledged));
    }
    // The next call sees the late application.
    ASSERT_TRUE(vcs.create_file(change, "three", bytes_of("3"), std::nullopt).ok());

    auto files = files_after(vcs, change);
    EXPECT_EQ(files["d/x"].second, "again");
  }
}

// A removal held by the service while a write and then a mode change of the file land: once the
// late removal is seen, both are sent again in their order, the write not dropped for the mode
// change that came after it on the same name.
TEST_F(VcsWrites, ALateRemovalKeepsEveryKindOfCallAcknowledgedWhileItWasHeld) {
  VcsClient vcs = doubting(client());
  const ChangeId change = fresh_change();
  ASSERT_TRUE(vcs.create_file(change, "r", bytes_of("1"), std::nullopt).ok());
  control().script("ApplyOps", fake::FaultAction::hang(0), 100);
  ASSERT_FALSE(vcs.delete_path(change, "r", false).ok());
  control().clear_scripts();
  ASSERT_TRUE(vcs.modify_file(change, "r", bytes_of("again")).ok());
  ASSERT_TRUE(vcs.set_mode(change, "r", protocol::file_mode::kExec).ok());
  const std::uint64_t acknowledged = vcs.last_op_id();
  control().release("ApplyOps");
  ASSERT_TRUE(applied_by(vcs, change, acknowledged));
  // The next call sees the late removal.
  ASSERT_TRUE(vcs.create_file(change, "three", bytes_of("3"), std::nullopt).ok());

  auto files = files_after(vcs, change);
  EXPECT_EQ(files["r"].second, "again");
  EXPECT_EQ(files["r"].first, protocol::tree_mode::kExec);
}

// While a request's outcome is not known, the read of the change before each call is tried
// once: a service that cannot answer it does not hold the call (and every call queued behind it)
// for a whole retry budget; the call goes ahead and the doubt stays for the next.
TEST_F(VcsWrites, TheReadOfTheChangeInDoubtIsTriedOnce) {
  VcsClient vcs = doubting(client());
  const ChangeId change = fresh_change();
  control().script("ApplyOps", fake::FaultAction::hang(0), 100);
  ASSERT_FALSE(vcs.create_file(change, "held.txt", bytes_of("1"), std::nullopt).ok());
  control().clear_scripts();
  control().script("GetChange", fake::FaultAction::fail(fake::Code::kUnavailable, "down", 0), 100);
  control().clear_journal();
  auto next = vcs.create_file(change, "next.txt", bytes_of("2"), std::nullopt);
  ASSERT_TRUE(next.ok()) << fmt::format("{}", next.error());
  EXPECT_EQ(control().journal("GetChange").size(), 1u);
  EXPECT_TRUE(vcs.in_doubt(change, "held.txt"));
  control().release("ApplyOps");
}

}  // namespace
}  // namespace kivo::client
