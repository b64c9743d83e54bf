// The codec's hot paths, ours against libprotobuf's generated code on the same bytes: a directory
// listing page of 1,000 entries, a 1 MiB blob chunk, and a 1 MiB file write.

#include <benchmark/benchmark.h>

#include <string>

#include "kivo/vcs/vcs.pb.h"
#include "protocol/codec.h"

namespace {

namespace pb = ::kivo::vcs;
using namespace kivo::protocol;

// The payload size of the blob chunk and of the file write, and the byte count that
// SetBytesProcessed reports per iteration in those rows, so their throughput figures cover the
// payload alone.
constexpr std::size_t kMiB = 1 << 20;

// Views the string's bytes as unsigned without copying; the view is only valid while the string
// lives, which holds here because both sources are function-local statics.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Built once, on the first call, with libprotobuf's own setters, so both decoders read the same
// bytes and the building is never timed. Every tenth entry (i = 0, 10, 20, ...) is a tree with
// mode 040000 and the rest are blobs with mode 0100644. Each target id is 20 copies of the low
// byte of i.
const std::string& list_tree_reply() {
  static const std::string bytes = [] {
    pb::ListTreeResponse r;
    for (int i = 0; i < 1000; ++i) {
      auto* e = r.add_entries();
      e->set_name("source_file_" + std::to_string(i) + ".rs");
      e->set_mode(i % 10 == 0 ? 040000 : 0100644);
      e->set_kind(i % 10 == 0 ? pb::TREE_ENTRY_KIND_TREE : pb::TREE_ENTRY_KIND_BLOB);
      e->mutable_target_oid()->set_value(std::string(20, static_cast<char>(i)));
      e->set_size_bytes(1000 + i * 37);
    }
    r.set_next_page_token("page-2");
    return r.SerializeAsString();
  }();
  return bytes;
}

// One chunk of 1 MiB of 'x' with eof set; the message adds only a few bytes of framing around the
// payload.
const std::string& blob_chunk_reply() {
  static const std::string bytes = [] {
    pb::BlobChunk c;
    c.set_data(std::string(kMiB, 'x'));
    c.set_eof(true);
    return c.SerializeAsString();
  }();
  return bytes;
}

// apply_ops_request_pb below sets the same fields through libprotobuf, giving the change id as
// sixteen bytes of 7.
ApplyOpsRequest apply_ops_request() {
  ChangeId::Bytes id;
  id.fill(7);
  ApplyOpsRequest req{.repo_id = "repo-0123456789", .change_id = ChangeId(id), .last_op_id = 42};
  req.ops.push_back(Op{ModifyFile{.path = "src/data/large_file.bin", .source = Bytes(kMiB, 'y')}});
  return req;
}

pb::ApplyOpsRequest apply_ops_request_pb() {
  pb::ApplyOpsRequest req;
  req.set_repo_id("repo-0123456789");
  req.mutable_change_id()->set_value(std::string(16, '\x07'));
  req.set_last_op_id(42);
  auto* modify = req.add_ops()->mutable_modify_file();
  modify->set_path("src/data/large_file.bin");
  modify->set_content(std::string(kMiB, 'y'));
  return req;
}

// Each iteration decodes from the same static bytes and yields a new value; DoNotOptimize keeps
// that decode from being dropped.
void BM_DecodeListTree_Ours(benchmark::State& state) {
  const auto bytes = span_of(list_tree_reply());
  for (auto _ : state) {
    auto r = decode<ListTreeResponse>(bytes);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeListTree_Ours);

void BM_DecodeListTree_Libprotobuf(benchmark::State& state) {
  const std::string& bytes = list_tree_reply();
  for (auto _ : state) {
    // A fresh message each iteration, so the parse pays for its allocations just as our decode,
    // which returns a new value, does.
    pb::ListTreeResponse r;
    benchmark::DoNotOptimize(r.ParseFromString(bytes));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeListTree_Libprotobuf);

void BM_DecodeBlobChunk_Ours(benchmark::State& state) {
  const auto bytes = span_of(blob_chunk_reply());
  for (auto _ : state) {
    auto r = decode<BlobChunk>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_DecodeBlobChunk_Ours);

void BM_DecodeBlobChunk_Libprotobuf(benchmark::State& state) {
  const std::string& bytes = blob_chunk_reply();
  for (auto _ : state) {
    pb::BlobChunk r;
    benchmark::DoNotOptimize(r.ParseFromString(bytes));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_DecodeBlobChunk_Libprotobuf);

void BM_EncodeApplyOps_Ours(benchmark::State& state) {
  // The request is built once outside the loop; only encoding is timed, and each pass produces a
  // fresh output buffer.
  const ApplyOpsRequest req = apply_ops_request();
  for (auto _ : state) {
    Bytes out = encode(req);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_EncodeApplyOps_Ours);

void BM_EncodeApplyOps_Libprotobuf(benchmark::State& state) {
  const pb::ApplyOpsRequest req = apply_ops_request_pb();
  for (auto _ : state) {
    // A new string each pass, so libprotobuf's allocation is counted just like that of our Bytes.
    std::string out;
    benchmark::DoNotOptimize(req.SerializeToString(&out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_EncodeApplyOps_Libprotobuf);

}  // namespace

BENCHMARK_MAIN();
