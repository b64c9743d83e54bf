// The fake service through the client's own calls and hand-written codec: what the client sends
// decodes on the service, and what the service answers decodes in the client.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/grpc_call.h"
#include "fake_service.h"
#include "test_support.h"

namespace kivo::fake {
namespace {

namespace proto = ::kivo::protocol;
namespace methods = ::kivo::protocol::methods;

// Runs the client's own unary calls and blob stream against a started fake service, so that each
// test checks both directions of the hand-written codec. SetUp starts the service with small pages
// and chunks, then builds a stub pointed at it. call forwards to the client's unary path.
// whole_tree and read_blob gather every page or chunk, recording a failed expectation and
// returning what they have instead of stopping the test. The tests read the seeded head tree and
// its blobs, write through a change and read the snapshot back, and script raw replies that the
// client's decoder must reject.
class ClientCodecTest : public testing::SampleServiceTest {
 protected:
  void SetUp() override {
    FakeServiceOptions options;
    // A page size of 2 makes the five-entry head tree arrive over three pages (2, 2, 1), so
    // whole_tree's token loop runs more than once.
    options.store.default_page_size = 2;
    // Chunks of 3 bytes split run.sh's 10-byte content over four messages (3, 3, 3, 1), so the
    // client must join them in order.
    options.blob_chunk_size = 3;
    start(options);
    // After a fatal failure in start, the service may not be usable, so no stub is built against
    // it.
    if (HasFatalFailure()) return;
    stub_ = client::StubClient{
        grpc::CreateChannel(service_->grpc_target(), grpc::InsecureChannelCredentials()),
        client::AuthInterceptor("Bearer key"), client::StubClient::kMaxRequestBytes};
  }

  template <class Req, class Resp>
  support::Result<Resp, client::Status> call(const proto::UnaryMethod<Req, Resp>& method,
                                             const Req& req) {
    return client::call_unary(stub_, method, req);
  }

  std::vector<proto::TreeEntry> whole_tree(const Oid& tree) {
    std::vector<proto::TreeEntry> entries;
    // The empty PageRequest asks for the first page. Each reply's next_page_token is copied into
    // it, and an empty token ends the loop.
    proto::ListTreeRequest req{seeded_.id, proto::Oid{tree}, true, proto::PageRequest{}};
    do {
      auto page = call(methods::kListTree, req);
      EXPECT_TRUE(page.ok()) << page.error().message;
      // On a failed page, the entries gathered so far are returned, with the failure already
      // recorded.
      if (!page.ok()) break;
      entries.insert(entries.end(), page->entries.begin(), page->entries.end());
      req.page->page_token = page->next_page_token;
    } while (!req.page->page_token.empty());
    return entries;
  }

  support::Result<std::string, client::Status> try_read_blob(const Oid& blob) {
    std::vector<std::uint8_t> out;
    auto read = client::read_blob_stream(
        stub_, proto::GetBlobRequest{seeded_.id, proto::Oid{blob}, proto::BlobRange{}}, out);
    // On any stream error, only the status is passed on and the bytes read so far are dropped.
    if (!read.ok()) return support::err(std::move(read).error());
    return std::string(out.begin(), out.end());
  }

  std::string read_blob(const Oid& blob) {
    auto read = try_read_blob(blob);
    EXPECT_TRUE(read.ok()) << read.error().message;
    // A failed read gives an empty string after the recorded expectation, so the test can go on to
    // its later checks.
    return read.ok() ? *read : std::string();
  }

  client::StubClient stub_;
};

TEST_F(ClientCodecTest, ReadsTreesAndBlobs) {
  auto entries = whole_tree(seeded_.head.commit.tree);
  std::vector<std::pair<std::string, proto::TreeEntryKind>> got;
  for (const auto& e : entries) got.emplace_back(e.name, e.entry_kind());
  using K = proto::TreeEntryKind;
  // Entries come back in name order, so in the checks below index 2 is link and index 3 is run.sh.
  EXPECT_EQ(got, (decltype(got){{"a.txt", K::Blob},
                                {"empty", K::Tree},
                                {"link", K::Symlink},
                                {"run.sh", K::Blob},
                                {"sub", K::Tree}}));
  EXPECT_EQ(entries[3].mode, 100755u);
  EXPECT_EQ(read_blob(entries[3].target_oid->value), "#!/bin/sh\n");
  // A symlink's blob holds its target path.
  EXPECT_EQ(read_blob(entries[2].target_oid->value), "a.txt");
}

TEST_F(ClientCodecTest, WritesThroughAChangeAndReadsTheSnapshot) {
  auto created =
      call(methods::kCreateChange,
           proto::CreateChangeRequest{seeded_.id, {proto::Oid{seeded_.head.commit.oid}}});
  ASSERT_TRUE(created.ok()) << created.error().message;
  proto::ChangeId change = *created->change->id;

  proto::ApplyOpsRequest apply{seeded_.id, change, 0, {}, ""};
  // 33188 is 0100644 in octal. The service reports that mode back as the digits 100644, as checked
  // below.
  apply.ops.push_back({proto::CreateFile{"new.txt", proto::Bytes{}, 33188}});
  apply.ops.push_back({proto::ModifyFile{"a.txt", proto::Bytes{'h', 'i'}}});
  auto applied = call(methods::kApplyOps, apply);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(applied->applied_ops_count, 2u);
  EXPECT_EQ(applied->change_id, change);

  proto::SnapshotChangeRequest snap{};
  snap.repo_id = seeded_.id;
  snap.change_id = change;
  // The snapshot names the last op it covers, taken from the apply reply.
  snap.last_op_id = applied->last_op_id;
  snap.message = "write a.txt";
  auto snapped = call(methods::kSnapshotChange, snap);
  ASSERT_TRUE(snapped.ok());
  ASSERT_TRUE(snapped->commit_oid.has_value());

  auto commit = call(methods::kGetCommit, proto::GetCommitRequest{seeded_.id, snapped->commit_oid});
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(commit->commit->message, "write a.txt");
  std::map<std::string, proto::TreeEntry> by_name;
  for (auto& e : whole_tree(commit->commit->tree_oid->value)) by_name[e.name] = e;
  EXPECT_EQ(by_name.at("new.txt").mode, 100644u);
  EXPECT_EQ(by_name.at("new.txt").size_bytes, 0u);
  EXPECT_EQ(read_blob(by_name.at("a.txt").target_oid->value), "hi");

  auto got = call(methods::kGetChange, proto::GetChangeRequest{seeded_.id, change});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->change->current_commit_oid, snapped->commit_oid);
  EXPECT_EQ(got->change->last_op_id, applied->last_op_id);
  // Both paths the ops touched are listed, in name order.
  EXPECT_EQ(got->files, (std::vector<std::string>{"a.txt", "new.txt"}));
}

TEST_F(ClientCodecTest, MalformedRepliesReachTheClientsDecoder) {
  // A commit whose object id holds 3 bytes.
  service_->control().script("GetCommit",
                             FaultAction::raw_reply(std::string("\x0a\x07\x0a\x05\x0a\x03"
                                                                "abc",
                                                                9)));
  auto commit = call(methods::kGetCommit,
                     proto::GetCommitRequest{seeded_.id, proto::Oid{seeded_.head.commit.oid}});
  ASSERT_FALSE(commit.ok());
  // A wrong object id length fails in the client's decoding, and the client reports it as
  // Internal.
  EXPECT_EQ(commit.error().code, client::StatusCode::Internal);
  EXPECT_NE(commit.error().message.find("OID length mismatch: expected 20, got 3"),
            std::string::npos)
      << commit.error().message;

  // A good chunk, then one that does not decode: the read fails as a whole.
  Oid run = whole_tree(seeded_.head.commit.tree)[3].target_oid->value;
  service_->control().script("GetBlob", FaultAction::raw_reply("\xff", 1));
  auto blob = try_read_blob(run);
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().code, client::StatusCode::Internal);
  // The text comes from the client's decoder, so the whole read fails even though earlier chunks
  // decoded.
  EXPECT_EQ(blob.error().message, "failed to decode Protobuf message: invalid varint");
}

}  // namespace
}  // namespace kivo::fake
