// Deep paths through the path layer, in one run: KivoFs::mkdir(p, recursive) and a whole-file
// write (write_file, which makes the missing directories first) of a path of 100, 250, 500 and
// 1,000 components below a repository root, each through a fresh instance on a fresh name.
// Target: the 1,000-component row at most 20x the 100-component row, for each operation (the work
// grows with the path's length, not with its square or cube).
//
// Each figure is the best of three passes. The fake service runs in-process on loopback.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "bench_fs_util.h"

namespace {

using namespace kivo::bench;

constexpr int kDepths[] = {100, 250, 500, 1000};
constexpr int kPasses = 3;
constexpr double kTargetRatio = 20.0;

// "/acme/bench/<top>/d/d/.../d": `depth` components below the repository root.
std::string deep_path(const std::string& top, int depth) {
  std::string path = "/acme/bench/" + top;
  for (int i = 1; i < depth; ++i) path += "/d";
  return path;
}

// Seconds of one operation on a fresh instance; a failure ends the run.
template <class Op>
double timed(const BenchRepo& repo, kivo::data::cache::CacheRegistry& registry,
             const ScratchDir& wal, Op op) {
  auto kfs = open_fs(repo, registry, false, 1ULL << 28, wal.path);
  const auto start = Clock::now();
  auto done = op(*kfs);
  const double secs = seconds_since(start);
  if (!done.ok()) {
    fmt::print(stderr, "deep path operation failed: {}\n", done.error());
    std::abort();
  }
  return secs;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  BenchRepo repo = make_repo(
      1, 4, 4, [](int) { return std::string("seed.txt"); }, false);
  kivo::data::cache::CacheRegistry registry(fixed_platform());
  ScratchDir wal("kivo-deep-path-bench");
  const std::string content = "deep";
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(content.data()), content.size());

  double mkdir_secs[std::size(kDepths)];
  double write_secs[std::size(kDepths)];
  int run = 0;
  for (std::size_t row = 0; row < std::size(kDepths); ++row) {
    const int depth = kDepths[row];
    mkdir_secs[row] = write_secs[row] = 1e9;
    for (int pass = 0; pass < kPasses; ++pass) {
      const std::string dir = deep_path(fmt::format("m{}", run), depth);
      const std::string file = deep_path(fmt::format("w{}", run), depth);
      ++run;
      mkdir_secs[row] = std::min(mkdir_secs[row], timed(repo, registry, wal, [&](auto& kfs) {
                                   return kfs.mkdir(dir, true);
                                 }));
      write_secs[row] = std::min(write_secs[row], timed(repo, registry, wal, [&](auto& kfs) {
                                   return kfs.write_file(file, bytes);
                                 }));
    }
  }
  fmt::print("{:>10} {:>12} {:>8} {:>12} {:>8}\n", "components", "mkdir -p s", "ratio",
             "write s", "ratio");
  for (std::size_t row = 0; row < std::size(kDepths); ++row) {
    fmt::print("{:>10} {:>12.4f} {:>7.1f}x {:>12.4f} {:>7.1f}x\n", kDepths[row], mkdir_secs[row],
               mkdir_secs[row] / mkdir_secs[0], write_secs[row], write_secs[row] / write_secs[0]);
  }
  const std::size_t last = std::size(kDepths) - 1;
  const bool met = mkdir_secs[last] / mkdir_secs[0] <= kTargetRatio &&
                   write_secs[last] / write_secs[0] <= kTargetRatio;
  fmt::print("target: {} components at most {:.0f}x {} components: {}\n", kDepths[last],
             kTargetRatio, kDepths[0], met ? "met" : "NOT met");
  return 0;
}
