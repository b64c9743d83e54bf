// Loopback throughput of the fake service through generated stubs on one shared channel, and the
// start-up time of the binary seeded with a directory of 3000 files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fake_service.h"
#include "kivo/vcs/vcs.grpc.pb.h"

// Passed to posix_spawn below so the spawned binary gets this process's environment.
extern char** environ;

namespace {

namespace pb = ::kivo::vcs;
using kivo::fake::FakeService;
using kivo::fake::Oid;

// Built once and shared by every benchmark and thread: a service with its journal off, a
// repository holding a 1 MiB blob, a 100-byte blob and a 50-file tree, and one channel used by
// every stub that does not ask for its own.
struct Env {
  std::unique_ptr<FakeService> service;
  std::shared_ptr<grpc::Channel> channel;
  std::string repo;
  Oid big_blob{}, small_blob{}, tree{};

  Env() {
    kivo::fake::FakeServiceOptions options;
    options.journal = false;
    service = std::move(FakeService::start(options)).value();
    auto& store = service->store();
    store.add_org("acme", "key");
    repo = store.create_repo("acme", "bench", "main").value();
    // The big blob's bytes come from an mt19937 seeded with 1, so each run stores the same
    // content.
    std::string big(1 << 20, '\0');
    std::mt19937 rng(1);
    for (char& c : big) c = static_cast<char>(rng());
    big_blob = store.put_blob(repo, big).value();
    small_blob = store.put_blob(repo, std::string(100, 'x')).value();
    std::vector<kivo::fake::SeedFile> files;
    for (int i = 0; i < 50; ++i) files.push_back({"f" + std::to_string(i), std::to_string(i)});
    tree = store.build_tree(repo, files).value();
    channel = grpc::CreateChannel(service->grpc_target(), grpc::InsecureChannelCredentials());
  }
};

// A function-local static is initialised exactly once, even when 16 benchmark threads call this at
// the same moment; the Env is never deleted, so no destructor of it runs at exit.
Env& env() {
  static Env* e = new Env;
  return *e;
}

// Distinct arguments keep gRPC from sharing one subchannel between the channels.
grpc::ChannelArguments unique_channel_args(int index) {
  grpc::ChannelArguments args;
  // The value differs for each index, so channels built for different thread indexes never have
  // equal arguments.
  args.SetInt("kivo.bench.channel", index);
  return args;
}

pb::Oid oid_msg(const Oid& oid) {
  pb::Oid m;
  m.set_value(std::string(kivo::fake::as_bytes(oid)));
  return m;
}

std::size_t read_blob(pb::VCSService::Stub& stub, const Oid& blob) {
  grpc::ClientContext ctx;
  // The token matches the key given to the org in Env; each call needs a fresh ClientContext.
  ctx.AddMetadata("authorization", "Bearer key");
  pb::GetBlobRequest req;
  req.set_repo_id(env().repo);
  *req.mutable_blob_oid() = oid_msg(blob);
  // Makes the range field present, left at its default values.
  req.mutable_range();
  auto reader = stub.GetBlob(&ctx, req);
  pb::BlobChunk chunk;
  std::size_t n = 0;
  while (reader->Read(&chunk)) n += chunk.data().size();
  // A failed stream counts as 0 bytes, which BM_GetBlob reports as an error; so would an empty
  // blob.
  if (!reader->Finish().ok()) n = 0;
  return n;
}

// `own_channel`: each caller on its own connection instead of all sharing one.
void BM_GetBlob(benchmark::State& state, bool big, bool own_channel) {
  // With own_channel, each thread index gets its own arguments and so its own connection: 16
  // threads open 16.
  auto stub = pb::VCSService::NewStub(
      own_channel ? grpc::CreateCustomChannel(env().service->grpc_target(),
                                              grpc::InsecureChannelCredentials(),
                                              unique_channel_args(state.thread_index()))
                  : env().channel);
  const Oid& blob = big ? env().big_blob : env().small_blob;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t n = read_blob(*stub, blob);
    if (n == 0) state.SkipWithError("GetBlob failed");
    bytes += n;
  }
  // Bytes per thread; the library turns them into a rate for the run.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_ListTree(benchmark::State& state) {
  auto stub = pb::VCSService::NewStub(env().channel);
  pb::ListTreeRequest req;
  req.set_repo_id(env().repo);
  *req.mutable_tree_oid() = oid_msg(env().tree);
  req.set_with_sizes(true);
  // Makes the page field present with default values.
  req.mutable_page();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer key");
    pb::ListTreeResponse resp;
    if (!stub->ListTree(&ctx, req, &resp).ok()) state.SkipWithError("ListTree failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Each Threads call registers a separate run; real time is used because much of the work is done
// on the service's threads, not the calling ones.
BENCHMARK_CAPTURE(BM_GetBlob, blob_1MiB, true, false)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetBlob, blob_1MiB_own_channels, true, true)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetBlob, blob_100B, false, false)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetBlob, blob_100B_own_channels, false, true)->Threads(16)->UseRealTime();
BENCHMARK(BM_ListTree)->Threads(1)->Threads(16)->UseRealTime();

// Spawn to the ready line, with 3000 files in 30 directories to seed.
void BM_StartSeededBinary(benchmark::State& state) {
  // The process id in the name keeps concurrent runs from sharing a directory.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kivo-fake-bench-" + std::to_string(getpid()));
  for (int d = 0; d < 30; ++d) {
    std::filesystem::create_directories(dir / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) {
      // Each file holds 1000+f copies of one letter chosen by directory, e.g. d=27, f=5 gives 1005
      // bytes of 'b'.
      std::ofstream(dir / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
          << std::string(1000 + f, 'a' + d % 26);
    }
  }
  std::string seed = "acme/big=" + dir.string();
  for (auto _ : state) {
    int in[2], out[2];
    // O_CLOEXEC keeps these ends out of the child except those dup2 puts on its stdin and stdout.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {KIVO_FAKE_SERVICE_BIN, "--seed", seed.c_str(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the child's ends are closed so a read on out[0] ends at EOF once the
    // child closes its stdout.
    close(in[0]);
    close(out[1]);
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    // Reads one byte at a time until a newline; the loop also ends on a 30 s poll timeout, EOF or
    // error, leaving c unequal to '\n'.
    while (c != '\n' && poll(&p, 1, 30000) > 0 && read(out[0], &c, 1) == 1) {
    }
    // Shutdown is kept out of the timing: the child's stdin is closed, then waitpid blocks until
    // it exits.
    state.PauseTiming();
    close(in[1]);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    state.ResumeTiming();
    if (c != '\n') state.SkipWithError("no ready line");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartSeededBinary)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
