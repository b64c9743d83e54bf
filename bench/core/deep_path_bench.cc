// Deep paths through the path layer: KivoFs::mkdir(p, recursive), a whole-file write (write_file,
// which makes the missing directories first) and stat of a path of 100, 1,000, 4,095, 4,096 and
// 8,192 components below a repository root, each through a fresh instance. mkdir and the write
// use a fresh name each time; stat looks at a file of that depth stored in the repository from
// the start (a fresh instance has nothing of it cached). Instances run with the default
// configuration (prefetcher on).
//
// A record 4,096 levels below its repository root has no location (the parent walk's limit): an
// operation that needs the location of a directory that deep ends in that error (the 8,192 rows);
// the 4,096-component rows only make or look up a name in a directory 4,095 levels down and
// succeed. What each row ended in is printed beside its time.
// Targets: 1,000 components at most 12x the 100-component time; 4,095 components, and the error
// of the rows beyond, within 50x of it (the work grows with the path's length, not its square).
//
// Each figure is the median of the passes (argument 1, default 5), with the smallest and largest;
// the passes run the rows interleaved, so a burst of load on the shared machine touches every row.
// The fake service runs in-process on loopback.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bench_fs_util.h"
#include "core/kivo_ll_for_test.h"

namespace {

using namespace kivo::bench;

constexpr int kDepths[] = {100, 1000, 4095, 4096, 8192};
constexpr int kLimit = 4096;  // the first depth whose records have no location
constexpr double kRatio1000 = 12.0;
constexpr double kRatioDeep = 50.0;

// "/acme/bench/<top>/d/d/.../d": `depth` components below the repository root.
std::string deep_path(const std::string& top, int depth) {
  std::string path = "/acme/bench/" + top;
  for (int i = 1; i < depth; ++i) path += "/d";
  return path;
}

struct Sample {
  double secs = 0;
  std::string outcome;  // "ok" or the error's text, cut short
};

// One operation on a fresh instance.
template <class Op>
Sample timed(const BenchRepo& repo, kivo::data::cache::CacheRegistry& registry,
             const ScratchDir& wal, Op op) {
  // The default configuration, prefetcher on: what users get.
  auto kfs = open_fs(repo, registry, true, 1ULL << 28, wal.path);
  const auto start = Clock::now();
  auto done = op(*kfs);
  Sample s{seconds_since(start), "ok"};
  if (!done.ok()) s.outcome = fmt::format("{}", done.error()).substr(0, 60);
  // The walks the operation started end here, outside the timing: they hold the instance's data
  // layer, which must not outlive the cache registry, nor run into the next row's time.
  kivo::core::wait_prefetch_idle(kfs->ll());
  return s;
}

struct Stats {
  double median = 0, low = 0, high = 0;
};
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Stats{v[v.size() / 2], v.front(), v.back()};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr std::size_t kRows = std::size(kDepths);
  // The files stat looks at: one per depth and pass, under "s<pass>-<depth>".
  BenchRepo repo = make_repo(
      static_cast<int>(kRows) * passes, 4, 4,
      [passes](int i) {
        const int depth = kDepths[static_cast<std::size_t>(i) / static_cast<std::size_t>(passes)];
        return deep_path(fmt::format("s{}-{}", i % passes, depth), depth)
            .substr(std::strlen("/acme/bench/"));
      },
      false);
  kivo::data::cache::CacheRegistry registry(fixed_platform());
  ScratchDir wal("kivo-deep-path-bench");
  const std::string content = "deep";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());

  const char* kOps[] = {"mkdir -p", "writeText", "stat"};
  constexpr std::size_t kOpCount = std::size(kOps);
  std::vector<double> secs[kOpCount][kRows];
  std::string outcome[kOpCount][kRows];
  fmt::print("load before: {}\n", load_average());
  int run = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t row = 0; row < kRows; ++row) {
      const int depth = kDepths[row];
      const std::string dir = deep_path(fmt::format("m{}", run), depth);
      const std::string file = deep_path(fmt::format("w{}", run), depth);
      const std::string stored = deep_path(fmt::format("s{}-{}", pass, depth), depth);
      ++run;
      const Sample samples[kOpCount] = {
          timed(repo, registry, wal, [&](auto& kfs) { return kfs.mkdir(dir, true); }),
          timed(repo, registry, wal, [&](auto& kfs) { return kfs.write_file(file, bytes); }),
          timed(repo, registry, wal, [&](auto& kfs) { return kfs.stat(stored, true); }),
      };
      for (std::size_t op = 0; op < kOpCount; ++op) {
        secs[op][row].push_back(samples[op].secs);
        outcome[op][row] = samples[op].outcome;
      }
    }
  }
  fmt::print("load after: {}\n", load_average());
  fmt::print("{:>10} {:>10} {:>10} {:>19} {:>8}  {}\n", "operation", "components", "median s",
             "min-max s", "ratio", "outcome");
  bool met = true;
  for (std::size_t op = 0; op < kOpCount; ++op) {
    const double base = stats_of(secs[op][0]).median;
    for (std::size_t row = 0; row < kRows; ++row) {
      const Stats s = stats_of(secs[op][row]);
      const double ratio = s.median / base;
      const double target = kDepths[row] == 1000 ? kRatio1000 : kRatioDeep;
      met = met && ratio <= target;
      fmt::print("{:>10} {:>10} {:>10.4f} {:>8.4f}-{:<10.4f} {:>7.1f}x  {}\n", kOps[op],
                 kDepths[row], s.median, s.low, s.high, ratio, outcome[op][row]);
      // The rows within the limit must succeed; the deeper ones print what they ended in.
      if (kDepths[row] < kLimit && outcome[op][row] != "ok") met = false;
    }
  }
  fmt::print("targets (1,000 at most {:.0f}x, deeper within {:.0f}x of 100, {} passes): {}\n",
             kRatio1000, kRatioDeep, passes, met ? "met" : "NOT met");
  return 0;
}
