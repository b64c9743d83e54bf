// Cold reads through VcsClient (retry, authentication, our codec and the copies included) against
// a bare client made with the generated grpc++ stubs of the service, both fetching the same
// objects from the same in-process fake service on their own channels. Rows: get_blob of a 100 B
// and a 1 MiB blob and list_tree of a 1,000-entry tree, each with 1 and 16 concurrent callers.
//
// The two clients run in alternating rounds, so that load from elsewhere on the machine falls on
// both alike. Each row prints the median of the per-round ratios (a kivo round over the bare round
// just before it) and the ratio of the two fastest rounds. The target is a ratio of at most 1.1 in
// every row.
//
//   client_bench [rounds]      (default 7)

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/service_client.h"
#include "fake_service.h"
#include "kivo/vcs/vcs.grpc.pb.h"

namespace {

namespace pb = ::kivo::vcs;
using Clock = std::chrono::steady_clock;
using kivo::fake::Oid;

constexpr char kKey[] = "bench-key-0123456789";

struct Fixture {
  std::unique_ptr<kivo::fake::FakeService> service;
  std::string repo;
  Oid small_blob{}, big_blob{}, tree{};
};

Fixture make_fixture() {
  Fixture f;
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  f.service = std::move(kivo::fake::FakeService::start(options)).value();
  auto& store = f.service->store();
  store.add_org("acme", kKey);
  f.repo = store.create_repo("acme", "bench", "main").value();
  std::string big(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  f.big_blob = store.put_blob(f.repo, big).value();
  f.small_blob = store.put_blob(f.repo, std::string(100, 'x')).value();
  std::vector<kivo::fake::SeedFile> files;
  for (int i = 0; i < 1000; ++i) {
    files.push_back({"file" + std::to_string(i) + ".txt", "content " + std::to_string(i)});
  }
  f.tree = store.build_tree(f.repo, files).value();
  return f;
}

pb::Oid oid_msg(const Oid& oid) {
  pb::Oid m;
  m.set_value(std::string(kivo::fake::as_bytes(oid)));
  return m;
}

// The bare client: generated stubs, the bearer entry on each call, the blob gathered into one
// buffer and the tree's entries kept, as a caller of such a client would.
class Bare {
 public:
  Bare(const std::string& target, std::string repo)
      : stub_(pb::VCSService::NewStub(
            grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))),
        repo_(std::move(repo)) {}

  std::size_t get_blob(const Oid& blob) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
    pb::GetBlobRequest req;
    req.set_repo_id(repo_);
    *req.mutable_blob_oid() = oid_msg(blob);
    req.mutable_range();
    auto reader = stub_->GetBlob(&ctx, req);
    std::string data;
    pb::BlobChunk chunk;
    while (reader->Read(&chunk)) data += chunk.data();
    if (!reader->Finish().ok()) return 0;
    return data.size();
  }

  std::size_t list_tree(const Oid& tree) {
    std::vector<pb::TreeEntry> entries;
    std::string token;
    do {
      grpc::ClientContext ctx;
      ctx.AddMetadata("authorization", std::string("Bearer ") + kKey);
      pb::ListTreeRequest req;
      req.set_repo_id(repo_);
      *req.mutable_tree_oid() = oid_msg(tree);
      req.set_with_sizes(true);
      req.mutable_page()->set_page_size(1000);
      req.mutable_page()->set_page_token(token);
      pb::ListTreeResponse resp;
      if (!stub_->ListTree(&ctx, req, &resp).ok()) return 0;
      for (auto& e : *resp.mutable_entries()) entries.push_back(std::move(e));
      token = resp.next_page_token();
    } while (!token.empty());
    return entries.size();
  }

 private:
  std::unique_ptr<pb::VCSService::Stub> stub_;
  std::string repo_;
};

class Kivo {
 public:
  Kivo(int grpc_port, const std::string& repo) : vcs_(make(grpc_port, repo)) {}

  std::size_t get_blob(const Oid& blob) {
    auto data = vcs_.get_blob(blob, 0, 0);
    return data.ok() ? data->size() : 0;
  }

  std::size_t list_tree(const Oid& tree) {
    std::vector<kivo::protocol::TreeEntry> entries;
    auto stream = vcs_.list_tree(kivo::protocol::TreeId(tree), 1000);
    while (auto item = stream.next()) {
      if (!item->ok()) return 0;
      entries.push_back(std::move(*item).value());
    }
    return entries.size();
  }

 private:
  static kivo::client::VcsClient make(int grpc_port, const std::string& repo) {
    kivo::client::ServiceClientConfig config;
    config.api_key = kKey;
    config.vcs_endpoint = "http://127.0.0.1:" + std::to_string(grpc_port);
    auto client = kivo::client::ServiceClient::from_config(std::move(config));
    if (!client.ok()) std::abort();
    return client->vcs(repo);
  }

  kivo::client::VcsClient vcs_;
};

// Seconds per operation of one round: `callers` threads each doing `each` operations.
double round_seconds(int callers, int each, const std::function<std::size_t()>& op) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  bool failed = false;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        if (op() == 0) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "an operation failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / (callers * each);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  Fixture f = make_fixture();
  Bare bare(f.service->grpc_target(), f.repo);
  Kivo kivo(f.service->grpc_port(), f.repo);

  struct Row {
    const char* name;
    int ops_per_round;
    std::function<std::size_t()> bare_op;
    std::function<std::size_t()> kivo_op;
  };
  const std::vector<Row> rows{
      {"get_blob 100 B", 320, [&] { return bare.get_blob(f.small_blob); },
       [&] { return kivo.get_blob(f.small_blob); }},
      {"get_blob 1 MiB", 48, [&] { return bare.get_blob(f.big_blob); },
       [&] { return kivo.get_blob(f.big_blob); }},
      {"list_tree 1,000 entries", 64, [&] { return bare.list_tree(f.tree); },
       [&] { return kivo.list_tree(f.tree); }},
  };

  std::printf("%-26s %7s %14s %14s %8s %8s\n", "row", "callers", "bare us/op", "kivo us/op",
              "ratio", "min/min");
  double worst = 0;
  for (const Row& row : rows) {
    for (int callers : {1, 16}) {
      const int each = std::max(1, row.ops_per_round / callers);
      // One warm-up round each: connections, first-call set-up.
      round_seconds(callers, each, row.bare_op);
      round_seconds(callers, each, row.kivo_op);
      std::vector<double> bare_times, kivo_times, ratios;
      for (int r = 0; r < rounds; ++r) {
        bare_times.push_back(round_seconds(callers, each, row.bare_op));
        kivo_times.push_back(round_seconds(callers, each, row.kivo_op));
        ratios.push_back(kivo_times.back() / bare_times.back());
      }
      const double b = median(bare_times), k = median(kivo_times), ratio = median(ratios);
      const double best = *std::min_element(kivo_times.begin(), kivo_times.end()) /
                          *std::min_element(bare_times.begin(), bare_times.end());
      worst = std::max(worst, ratio);
      std::printf("%-26s %7d %14.1f %14.1f %8.3f %8.3f\n", row.name, callers, b * 1e6, k * 1e6,
                  ratio, best);
    }
  }
  std::printf("worst ratio %.3f (target at most 1.1)\n", worst);
  return 0;
}
