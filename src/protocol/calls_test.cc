// Requests and replies as gRPC buffers, and the method table.

#include "protocol/calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::protocol {
namespace {

// The same bytes in slices of at most `piece` bytes.
grpc::ByteBuffer in_slices(const std::string& bytes, std::size_t piece) {
  std::vector<grpc::Slice> slices;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    slices.emplace_back(bytes.substr(at, piece));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// A reply received in several slices decodes as it does in one, to the same result or the same
// error, and a view's data holds the chunk's bytes.
TEST(DecodeReply, ManySlicesReadAsOne) {
  const std::string good("\x0a\x05hello\x10\x01", 9);
  const std::string bad("\x0a\x05hel", 5);
  for (std::size_t piece : {1, 2, 4, 64}) {
    SCOPED_TRACE(piece);
    auto chunk = decode_reply<BlobChunk>(in_slices(good, piece));
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(chunk->eof);

    auto slice = reply_slice(in_slices(good, piece));
    ASSERT_TRUE(slice.ok());
    auto view = decode_slice<BlobChunkView>(*slice);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(std::string(view->data.begin(), view->data.end()), "hello");
    EXPECT_TRUE(view->eof);

    auto failed = decode_reply<BlobChunk>(in_slices(bad, piece));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(failed.error().error_message(),
              "failed to decode Protobuf message: BlobChunk.data: buffer underflow");
  }
}

TEST(MethodTable, PathsAndKinds) {
  ASSERT_EQ(kMethods.size(), 12u);
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.path, fmt::format("/{}/{}", kServiceName, m.name));
    EXPECT_EQ(m.kind == MethodKind::ServerStreaming, m.name == "GetBlob") << m.name;
  }
  EXPECT_EQ(methods::kListTree.path, "/kivo.vcs.VCSService/ListTree");
}

}  // namespace
}  // namespace kivo::protocol
