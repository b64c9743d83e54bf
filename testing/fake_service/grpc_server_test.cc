// The gRPC side of the fake service, driven through libprotobuf's generated stubs.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_service.h"
#include "kivo/vcs/vcs.grpc.pb.h"
#include "test_support.h"

namespace kivo::fake {
namespace {

namespace pb = ::kivo::vcs;

// Wraps the raw bytes of an Oid in the proto message. oid_of below reverses it and dereferences
// the result of oid_from_bytes directly, so it is used only on oids the service sent back.
pb::Oid oid_msg(const Oid& oid) {
  pb::Oid m;
  m.set_value(std::string(as_bytes(oid)));
  return m;
}

Oid oid_of(const pb::Oid& m) { return *oid_from_bytes(m.value()); }

// A fixture built on SampleServiceTest, talking to the running service over an insecure channel to
// its grpc_target, with a stub that is shared by the helpers and the tests.
class GrpcServerTest : public testing::SampleServiceTest {
 protected:
  void SetUp() override {
    FakeServiceOptions options;
    // A page size of 2 splits the five seeded root entries into three pages (2, 2 and 1), which
    // the first test checks.
    options.store.default_page_size = 2;
    // With 4-byte chunks, the 10-byte run.sh streams as 4, 4 and 2 bytes, so chunk boundaries show
    // in the data.
    options.blob_chunk_size = 4;
    start(options);
    // If start recorded a fatal failure there is no service to connect to, so the stub is never
    // created.
    if (HasFatalFailure()) return;
    stub_ = pb::VCSService::NewStub(
        grpc::CreateChannel(service_->grpc_target(), grpc::InsecureChannelCredentials()));
  }

  // Builds a fresh ClientContext for every call, because a gRPC context serves one call only. An
  // empty key adds no authorization header at all, which the server answers with UNAUTHENTICATED.
  std::unique_ptr<grpc::ClientContext> ctx(const std::string& key = "key") {
    auto c = std::make_unique<grpc::ClientContext>();
    if (!key.empty()) c->AddMetadata("authorization", "Bearer " + key);
    return c;
  }

  // Sets with_sizes so that blob entries carry size_bytes. An empty token asks for the first page.
  pb::ListTreeRequest tree_request(const Oid& tree, const std::string& token = "") {
    pb::ListTreeRequest req;
    req.set_repo_id(seeded_.id);
    *req.mutable_tree_oid() = oid_msg(tree);
    req.set_with_sizes(true);
    req.mutable_page()->set_page_token(token);
    return req;
  }

  // Every entry of a tree, page after page, and the number of pages.
  std::pair<std::vector<pb::TreeEntry>, int> whole_tree(const Oid& tree) {
    std::vector<pb::TreeEntry> entries;
    std::string token;
    int pages = 0;
    // A do-while, so that the first request goes out with an empty token. Paging ends when the
    // server returns an empty next_page_token.
    do {
      pb::ListTreeResponse resp;
      // The temporary unique_ptr from ctx() lives until the end of the full expression, which
      // outlasts this synchronous call.
      grpc::Status s = stub_->ListTree(ctx().get(), tree_request(tree, token), &resp);
      EXPECT_TRUE(s.ok()) << s.error_message();
      // Stopping on error keeps the loop from resending the same token forever.
      if (!s.ok()) break;
      entries.insert(entries.end(), resp.entries().begin(), resp.entries().end());
      token = resp.next_page_token();
      ++pages;
    } while (!token.empty());
    return {entries, pages};
  }

  // The chunks of a blob and the status that ended the stream.
  std::pair<std::vector<pb::BlobChunk>, grpc::Status> read_blob(const Oid& blob,
                                                                std::uint64_t offset = 0,
                                                                std::uint64_t length = 0) {
    pb::GetBlobRequest req;
    req.set_repo_id(seeded_.id);
    *req.mutable_blob_oid() = oid_msg(blob);
    // A length of 0 reads to the end of the blob, as the plain read_blob(run) calls show.
    req.mutable_range()->set_offset(offset);
    req.mutable_range()->set_length(length);
    // The context is held in a named variable because the stream reader uses it until Finish. A
    // temporary would be destroyed once the GetBlob line ends.
    auto c = ctx();
    auto reader = stub_->GetBlob(c.get(), req);
    std::vector<pb::BlobChunk> chunks;
    pb::BlobChunk chunk;
    while (reader->Read(&chunk)) chunks.push_back(chunk);
    return {chunks, reader->Finish()};
  }

  // When the name is missing, this records a failure and returns a default Oid, so the test
  // carries on and reports it.
  Oid blob_at_root(const std::string& name) {
    for (const auto& e : whole_tree(seeded_.head.commit.tree).first) {
      if (e.name() == name) return oid_of(e.target_oid());
    }
    ADD_FAILURE() << "no " << name;
    return {};
  }

  // Used both for real commits and, in the negative cases, for oids of other kinds.
  grpc::Status get_commit(const Oid& oid, pb::GetCommitResponse* resp) {
    pb::GetCommitRequest req;
    req.set_repo_id(seeded_.id);
    *req.mutable_commit_oid() = oid_msg(oid);
    return stub_->GetCommit(ctx().get(), req, resp);
  }

  std::unique_ptr<pb::VCSService::Stub> stub_;
};

TEST_F(GrpcServerTest, ListsTreesPageByPageAndStreamsBlobsInChunks) {
  auto [entries, pages] = whole_tree(seeded_.head.commit.tree);
  // Five entries at page size 2 give three pages. The entries come back sorted by name: a.txt,
  // empty, link, run.sh, sub.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(entries.size(), 5u);
  const pb::TreeEntry& link = entries[2];
  EXPECT_EQ(link.name(), "link");
  EXPECT_EQ(link.kind(), pb::TREE_ENTRY_KIND_SYMLINK);
  // Tree entry modes are compared as the decimal numbers 120000, 40000 and 100755, whose digits
  // read like the familiar octal modes. The ApplyOps test sets modes with octal literals such as
  // 0100755.
  EXPECT_EQ(link.mode(), 120000u);
  EXPECT_EQ(link.symlink_target(), "a.txt");
  EXPECT_EQ(entries[4].kind(), pb::TREE_ENTRY_KIND_TREE);
  EXPECT_EQ(entries[4].mode(), 40000u);
  EXPECT_EQ(entries[3].mode(), 100755u);
  EXPECT_EQ(entries[3].size_bytes(), 10u);

  Oid run = oid_of(entries[3].target_oid());
  auto [chunks, status] = read_blob(run);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& c : chunks) got.emplace_back(c.data(), c.eof());
  using P = std::pair<std::string, bool>;
  // The 10 bytes "#!/bin/sh\n" at chunk size 4 come out as 4 + 4 + 2 bytes. eof is set only on the
  // last chunk.
  EXPECT_EQ(got, (std::vector<P>{P{"#!/b", false}, P{"in/s", false}, P{"h\n", true}}));

  // Offset 2 with length 5 gives "/bin/". That range spans a chunk boundary, so it arrives as two
  // chunks.
  auto [range, range_status] = read_blob(run, 2, 5);
  ASSERT_TRUE(range_status.ok());
  EXPECT_EQ(range.at(0).data() + range.at(1).data(), "/bin/");
  // A length of UINT64_MAX from offset 8 is accepted and cut to the 2 bytes that remain.
  auto [tail, tail_status] = read_blob(run, 8, UINT64_MAX);
  ASSERT_TRUE(tail_status.ok()) << tail_status.error_message();
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].data(), "h\n");
  // Offset 11 lies past the end of the 10-byte blob. Asking for a tree oid as a blob answers
  // NOT_FOUND.
  EXPECT_EQ(read_blob(run, 11).second.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(read_blob(seeded_.head.commit.tree).second.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(GrpcServerTest, AppliesEveryOperationKindAndSnapshots) {
  pb::CreateChangeRequest create;
  create.set_repo_id(seeded_.id);
  *create.add_parent_oids() = oid_msg(seeded_.head.commit.oid);
  pb::CreateChangeResponse created;
  ASSERT_TRUE(stub_->CreateChange(ctx().get(), create, &created).ok());
  const pb::ChangeId& change = created.change().id();
  // A new change starts on its parent's tree.
  EXPECT_EQ(oid_of(created.change().current_commit().tree_oid()), seeded_.head.commit.tree);

  pb::ApplyOpsRequest apply;
  apply.set_repo_id(seeded_.id);
  *apply.mutable_change_id() = change;
  // 0 is the last op id of a fresh change with no ops yet.
  apply.set_last_op_id(0);
  auto* cf = apply.add_ops()->mutable_create_file();
  cf->set_path("tools/gen.sh");
  cf->set_content("");
  cf->set_mode(0100755);
  auto* mf = apply.add_ops()->mutable_modify_file();
  mf->set_path("a.txt");
  mf->set_content("changed\n");
  auto* sm = apply.add_ops()->mutable_set_mode();
  sm->set_path("run.sh");
  sm->set_mode(0100644);
  auto* sl = apply.add_ops()->mutable_set_symlink();
  sl->set_path("link");
  sl->set_target("sub/b.txt");
  auto* mv = apply.add_ops()->mutable_move_path();
  mv->set_from_path("sub");
  mv->set_to_path("moved");
  // All six operation kinds go in one request. The response reports six ops applied and the op id
  // moving on from 0.
  apply.add_ops()->mutable_delete_path()->set_path("empty");
  pb::ApplyOpsResponse applied;
  grpc::Status s = stub_->ApplyOps(ctx().get(), apply, &applied);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(applied.applied_ops_count(), 6u);
  EXPECT_EQ(applied.previous_last_op_id(), 0u);
  EXPECT_GT(applied.last_op_id(), 0u);

  // This request leaves last_op_id at its default of 0, which the change has already moved past,
  // so it is refused with FAILED_PRECONDITION.
  pb::ApplyOpsRequest refused;
  refused.set_repo_id(seeded_.id);
  *refused.mutable_change_id() = change;
  refused.add_ops()->mutable_delete_path()->set_path("moved");
  pb::ApplyOpsResponse ignored;
  EXPECT_EQ(stub_->ApplyOps(ctx().get(), refused, &ignored).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);

  pb::SnapshotChangeRequest snap;
  snap.set_repo_id(seeded_.id);
  *snap.mutable_change_id() = change;
  // Snapshotting passes the op id from the applied batch.
  snap.set_last_op_id(applied.last_op_id());
  snap.set_message("edit");
  pb::SnapshotChangeResponse snapped;
  ASSERT_TRUE(stub_->SnapshotChange(ctx().get(), snap, &snapped).ok());
  EXPECT_EQ(snapped.change_id().value(), change.value());

  pb::GetCommitResponse commit;
  ASSERT_TRUE(get_commit(oid_of(snapped.commit_oid()), &commit).ok());
  EXPECT_EQ(commit.commit().message(), "edit");
  std::map<std::string, std::uint32_t> modes;
  Oid gen{};
  for (const auto& e : whole_tree(oid_of(commit.commit().tree_oid())).first) {
    modes[e.name()] = e.mode();
    if (e.name() == "tools") gen = oid_of(e.target_oid());
  }
  // In the snapshot, "empty" is gone, sub appears as moved, run.sh has mode 100644, and tools
  // exists as a directory made for tools/gen.sh. The symlink retarget leaves its mode at 120000.
  EXPECT_EQ(modes, (std::map<std::string, std::uint32_t>{{"a.txt", 100644},
                                                         {"link", 120000},
                                                         {"moved", 40000},
                                                         {"run.sh", 100644},
                                                         {"tools", 40000}}));
  auto tools = whole_tree(gen).first;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].mode(), 100755u);
  // Even an empty blob streams one chunk, with empty data and eof set.
  auto [chunks, status] = read_blob(oid_of(tools[0].target_oid()));
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].eof());
  EXPECT_EQ(chunks[0].data(), "");

  pb::GetChangeRequest get;
  get.set_repo_id(seeded_.id);
  *get.mutable_change_id() = change;
  pb::GetChangeResponse got;
  ASSERT_TRUE(stub_->GetChange(ctx().get(), get, &got).ok());
  EXPECT_EQ(got.change().current_commit_oid().value(), snapped.commit_oid().value());
  EXPECT_EQ(got.change().last_op_id(), applied.last_op_id());
  // The expected file list is sorted and holds both the old and the new path of the moved b.txt.
  EXPECT_EQ(std::vector<std::string>(got.files().begin(), got.files().end()),
            (std::vector<std::string>{"a.txt", "link", "moved/b.txt", "run.sh", "sub/b.txt",
                                      "tools/gen.sh"}));

  pb::ListChangesRequest list;
  list.set_repo_id(seeded_.id);
  *list.mutable_commit_oid() = snapped.commit_oid();
  pb::ListChangesResponse listed;
  ASSERT_TRUE(stub_->ListChanges(ctx().get(), list, &listed).ok());
  // The new change is listed first. Exactly two results at page size 2 still leave next_page_token
  // empty.
  ASSERT_EQ(listed.changes_size(), 2);
  EXPECT_EQ(listed.changes(0).id().value(), change.value());
  EXPECT_TRUE(listed.next_page_token().empty());
}

TEST_F(GrpcServerTest, BookmarksMoveOnlyFromTheExpectedSequence) {
  pb::CreateBookmarkRequest create;
  create.set_repo_id(seeded_.id);
  create.set_bookmark_name("topic");
  *create.mutable_commit_oid() = oid_msg(seeded_.head.commit.oid);
  pb::CreateBookmarkResponse created;
  ASSERT_TRUE(stub_->CreateBookmark(ctx().get(), create, &created).ok());
  EXPECT_EQ(created.bookmark().bookmark_name(), "topic");
  // Creating the same bookmark name a second time is refused with ALREADY_EXISTS.
  EXPECT_EQ(stub_->CreateBookmark(ctx().get(), create, &created).error_code(),
            grpc::StatusCode::ALREADY_EXISTS);

  pb::ResolveRefRequest resolve;
  resolve.set_repo_id(seeded_.id);
  resolve.set_ref_name("refs/heads/topic");
  pb::ResolveRefResponse resolved;
  ASSERT_TRUE(stub_->ResolveRef(ctx().get(), resolve, &resolved).ok());
  EXPECT_EQ(resolved.ref().change_id().value(), std::string(as_bytes(seeded_.head.change.id)));

  pb::MoveBookmarkRequest move;
  move.set_repo_id(seeded_.id);
  move.set_bookmark_name("topic");
  // The expected sequence comes from ResolveRef. Moving to the same commit still raises
  // update_seq, so resending the old sequence fails with FAILED_PRECONDITION.
  move.set_expected_update_seq(resolved.ref().update_seq());
  *move.mutable_commit_oid() = oid_msg(seeded_.head.commit.oid);
  pb::MoveBookmarkResponse moved;
  ASSERT_TRUE(stub_->MoveBookmark(ctx().get(), move, &moved).ok());
  EXPECT_GT(moved.bookmark().update_seq(), resolved.ref().update_seq());
  EXPECT_EQ(stub_->MoveBookmark(ctx().get(), move, &moved).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);

  std::vector<std::string> names;
  pb::ListRefsRequest list;
  list.set_repo_id(seeded_.id);
  list.set_prefix("refs/heads/");
  // Adds three bookmarks straight through the store, bypassing gRPC. That makes five refs under
  // refs/heads/, which come back sorted over three pages of 2.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(service_->store()
                    .create_bookmark(seeded_.id, "b" + std::to_string(i), seeded_.head.commit.oid)
                    .ok());
  }
  // The same request is reused, with each response's token copied into its page field before the
  // next call.
  do {
    pb::ListRefsResponse page;
    ASSERT_TRUE(stub_->ListRefs(ctx().get(), list, &page).ok());
    for (const auto& r : page.refs()) names.push_back(r.ref_name());
    list.mutable_page()->set_page_token(page.next_page_token());
  } while (!list.page().page_token().empty());
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/b0", "refs/heads/b1", "refs/heads/b2",
                                             "refs/heads/main", "refs/heads/topic"}));
}

TEST_F(GrpcServerTest, ChecksTheBearerKeyAndAnswersNotFound) {
  // A second org with its own key. That key authenticates, but the seeded repo is not visible to
  // it, so the answer is NOT_FOUND.
  service_->store().add_org("other", "other-key");
  pb::GetCommitRequest req;
  req.set_repo_id(seeded_.id);
  *req.mutable_commit_oid() = oid_msg(seeded_.head.commit.oid);
  pb::GetCommitResponse resp;
  EXPECT_EQ(stub_->GetCommit(ctx("").get(), req, &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(stub_->GetCommit(ctx("wrong").get(), req, &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(stub_->GetCommit(ctx("other-key").get(), req, &resp).error_code(),
            grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(get_commit(seeded_.head.commit.tree, &resp).error_code(), grpc::StatusCode::NOT_FOUND);

  pb::GetChangeRequest change;
  change.set_repo_id(seeded_.id);
  // A well-formed 16-byte change id that names no change gets NOT_FOUND. A value of the wrong
  // length gets INVALID_ARGUMENT instead.
  change.mutable_change_id()->set_value(std::string(16, 'x'));
  pb::GetChangeResponse got;
  EXPECT_EQ(stub_->GetChange(ctx().get(), change, &got).error_code(), grpc::StatusCode::NOT_FOUND);
  change.mutable_change_id()->set_value("short");
  EXPECT_EQ(stub_->GetChange(ctx().get(), change, &got).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  pb::ResolveRefRequest ref;
  ref.set_repo_id(seeded_.id);
  ref.set_ref_name("refs/heads/none");
  pb::ResolveRefResponse resolved;
  EXPECT_EQ(stub_->ResolveRef(ctx().get(), ref, &resolved).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST_F(GrpcServerTest, ScriptedFaultsJournalAndCounts) {
  Control& control = service_->control();
  // Clearing the journal leaves only this test's calls in it, so the size and index checks below
  // hold.
  control.clear_journal();
  // With a count of 2, the first two GetCommit calls fail and the third is served normally.
  control.script("GetCommit", FaultAction::fail(Code::kUnavailable, "try later"), 2);
  pb::GetCommitResponse resp;
  for (int i = 0; i < 2; ++i) {
    grpc::Status s = get_commit(seeded_.head.commit.oid, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), "try later");
  }
  ASSERT_TRUE(get_commit(seeded_.head.commit.oid, &resp).ok());
  // Scripted failures still count as calls. object_count is keyed by the commit's hex oid and
  // counts all three calls.
  EXPECT_EQ(control.call_count("GetCommit"), 3u);
  EXPECT_EQ(control.object_count("GetCommit", to_hex(seeded_.head.commit.oid)), 3u);

  auto journal = control.journal("GetCommit");
  ASSERT_EQ(journal.size(), 3u);
  // The journal renders each request as JSON with proto field names and also keeps its wire bytes,
  // which parse back into the request.
  EXPECT_NE(journal[0].request.find("\"repo_id\":\"" + seeded_.id + "\""), std::string::npos);
  EXPECT_NE(std::find(journal[0].metadata.begin(), journal[0].metadata.end(),
                      std::make_pair(std::string("authorization"), std::string("Bearer key"))),
            journal[0].metadata.end());
  pb::GetCommitRequest logged;
  ASSERT_TRUE(logged.ParseFromString(journal[2].request_bytes));
  EXPECT_EQ(oid_of(logged.commit_oid()), seeded_.head.commit.oid);

  // The field path "commit.oid" removes only the nested oid and leaves the commit itself in the
  // reply.
  control.script("GetCommit", FaultAction::drop_field("commit.oid"));
  ASSERT_TRUE(get_commit(seeded_.head.commit.oid, &resp).ok());
  EXPECT_TRUE(resp.has_commit());
  EXPECT_FALSE(resp.commit().has_oid());
  // The generated stub reports a reply it cannot parse as having no message.
  control.script("GetCommit", FaultAction::raw_reply("\x0a\x05\x0a"));
  EXPECT_EQ(get_commit(seeded_.head.commit.oid, &resp).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // A 20 ms delay still ends in success.
  control.script("GetCommit", FaultAction::delay_by(std::chrono::milliseconds(20)));
  EXPECT_TRUE(get_commit(seeded_.head.commit.oid, &resp).ok());

  Oid run = blob_at_root("run.sh");
  // The stream delivers one chunk before ending with UNAVAILABLE, as the size check shows.
  control.script("GetBlob", FaultAction::fail(Code::kUnavailable, "reset", 1));
  auto [chunks, status] = read_blob(run);
  EXPECT_EQ(chunks.size(), 1u);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The client still receives two chunks, and the second does not carry eof. The next plain read
  // succeeds, so that script was used up by one call.
  control.script("GetBlob", FaultAction::raw_reply("\xff", 2));
  auto raw_chunks = read_blob(run).first;
  ASSERT_EQ(raw_chunks.size(), 2u);
  EXPECT_FALSE(raw_chunks[1].eof());
  EXPECT_TRUE(read_blob(run).second.ok());
}

TEST_F(GrpcServerTest, HungCallsCountAsConcurrentUntilReleased) {
  Control& control = service_->control();
  // Scripting three hangs keeps three ListTree calls in the server at once.
  control.script("ListTree", FaultAction::hang(), 3);
  std::vector<std::thread> callers;
  // results is sized before the threads start, so each thread writes its own element and the
  // vector never reallocates under them.
  std::vector<grpc::Status> results(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      pb::ListTreeResponse resp;
      results[i] = stub_->ListTree(ctx().get(), tree_request(seeded_.head.commit.tree), &resp);
    });
  }
  EXPECT_TRUE(control.wait_for_hanging("ListTree", 3, std::chrono::seconds(60)));
  // A peak of 3 shows that the three calls were handled concurrently rather than one after
  // another.
  EXPECT_EQ(control.peak_concurrency("ListTree"), 3u);
  // Releasing the hung calls lets each finish with an ok status.
  control.release("ListTree");
  for (auto& t : callers) t.join();
  for (const auto& s : results) EXPECT_TRUE(s.ok()) << s.error_message();

  // Stopping the service releases a call that still hangs.
  control.script("ListTree", FaultAction::hang());
  // The result is ignored because stopping the service may end this call with an error.
  std::thread last([&] {
    pb::ListTreeResponse resp;
    (void)stub_->ListTree(ctx().get(), tree_request(seeded_.head.commit.tree), &resp);
  });
  EXPECT_TRUE(control.wait_for_hanging("ListTree", 1, std::chrono::seconds(60)));
  // stop releases the call that still hangs, so the join below returns.
  service_->stop();
  last.join();
}

}  // namespace
}  // namespace kivo::fake
