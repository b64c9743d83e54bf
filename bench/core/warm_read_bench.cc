// Warm reads across depth and directory width, in one run, as ratios:
//
//   each row is a repository of its own holding 1,000 files of 200 bytes at one depth (the
//   directories between the repository root and the file) in directories of one width (the
//   entries of each file's directory); a width below 1,000 spreads the files over sibling
//   directories. One caller reads the 1,000 files in turn with KivoFs::read_file through an
//   instance with prefetching on (the default) after one warming pass, so every listing and blob
//   is cached but no file's record is kept between its reads (more files than the inode table
//   keeps after their last handle). Target: every row at most 1.3x the row of files at the root.
//
// Rows: the files at the root (1,000 entries), depths 1 to 10 in directories of 10 entries, and
// widths of 10 to 50,000 entries at depths 1 and 10. Each figure is the median of the repetitions,
// the rows measured in turn within each repetition (interleaved), with the spread (lowest and
// highest) beside it. The service runs in-process on loopback.
//
//   warm_read_bench [repetitions]   (default 21: a row takes a few milliseconds, and fewer
//                                    repetitions leave its median at the mercy of one slow phase)
//   WARM_READ_ROWS=d0w1000,d10w50000 warm_read_bench   (only those rows, the first the anchor)

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_fs_util.h"
#include "core/kivo_ll_for_test.h"

namespace {

using namespace kivo::bench;

constexpr int kFiles = 1000;

struct Row {
  int depth = 0;
  int width = 0;
  std::string repo;
  std::vector<std::string> paths;  // absolute
  std::shared_ptr<kivo::core::KivoFs> fs;
  std::vector<double> us_per_read;
  std::vector<double> cpu_us_per_read;  // the reading thread's CPU time
};

// The repository of one row: 1,000 files `depth` directories down, in directories of `width`
// entries ("s<k>" leaf directories side by side under one chain "c1/c2/...").
void seed_row(kivo::fake::FakeService& service, Row& row) {
  auto& store = service.store();
  const std::string repo_id = store.create_repo("acme", row.repo, "main").value();
  const int per_dir = std::max(row.width, 1);
  const int dirs = (std::max(row.width, kFiles) + per_dir - 1) / per_dir;
  std::string chain;
  for (int level = 1; level < row.depth; ++level) chain += fmt::format("c{}/", level);
  std::vector<kivo::fake::SeedFile> seed;
  int made = 0;
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = row.depth == 0 ? std::string() : fmt::format("{}s{}/", chain, d);
    for (int i = 0; i < per_dir; ++i, ++made) {
      const std::string path = fmt::format("{}f{:06}.txt", dir, i);
      std::string content = fmt::format("{:08} ", made);
      content.resize(200, static_cast<char>('a' + made % 26));
      const auto blob = store.put_blob(repo_id, std::move(content)).value();
      seed.push_back({path, blob, kivo::fake::kModeFile});
      // Every width-th file of a wide directory, so the reads spread over its whole listing.
      const int stride = std::max(1, row.width / kFiles);
      if (i % stride == 0 && static_cast<int>(row.paths.size()) < kFiles) {
        row.paths.push_back(fmt::format("/acme/{}/{}", row.repo, path));
      }
    }
  }
  const auto tree = store.build_tree(repo_id, seed).value();
  const auto change = store.commit_change(repo_id, {}, tree, "bench").value();
  (void)store.force_bookmark(repo_id, "main", change.commit.oid);
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall and CPU microseconds per read. A read runs on the calling thread, so its CPU time is the
// read's own work, and stays comparable when a loaded machine stretches the wall time.
std::pair<double, double> read_all(const Row& row) {
  const double cpu_start = thread_cpu_seconds();
  const auto start = Clock::now();
  for (const std::string& path : row.paths) {
    auto bytes = row.fs->read_file(path);
    if (!bytes.ok() || bytes->size() != 200) std::abort();
  }
  const auto n = static_cast<double>(row.paths.size());
  return {seconds_since(start) * 1e6 / n, (thread_cpu_seconds() - cpu_start) * 1e6 / n};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const int repetitions = asked > 0 ? asked : 21;
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  auto service = std::move(kivo::fake::FakeService::start(options)).value();
  service->store().add_org("acme", kKey);

  // Declared before the rows, whose instances are registered with the registry and log under the
  // directory: both must outlive them.
  ScratchDir wal("warm-read-bench");
  kivo::data::cache::CacheRegistry registry(fixed_platform());
  std::vector<Row> rows;
  rows.push_back({0, kFiles});
  for (int depth : {1, 2, 3, 5, 10}) rows.push_back({depth, 10});
  for (int depth : {1, 10}) {
    for (int width : {1000, 10000, 50000}) rows.push_back({depth, width});
  }
  if (const char* only = std::getenv("WARM_READ_ROWS")) {
    const std::string keep = std::string(",") + only + ",";
    std::erase_if(rows, [&](const Row& r) {
      return keep.find(fmt::format(",d{}w{},", r.depth, r.width)) == std::string::npos;
    });
  }
  for (Row& row : rows) {
    row.repo = fmt::format("d{}w{}", row.depth, row.width);
    seed_row(*service, row);
  }

  for (Row& row : rows) {
    row.fs = open_fs(*service, registry, true, 1ULL << 30, wal.path);
    // Warming: every listing and blob cached, every walk done.
    (void)read_all(row);
    wait_prefetch_idle(row.fs->ll());
    (void)read_all(row);
  }
  for (int rep = 0; rep < repetitions; ++rep) {
    for (Row& row : rows) {
      const auto [wall, cpu] = read_all(row);
      row.us_per_read.push_back(wall);
      row.cpu_us_per_read.push_back(cpu);
    }
  }

  const double anchor = median(rows.front().us_per_read);
  const double cpu_anchor = median(rows.front().cpu_us_per_read);
  std::printf("warm read_file, one caller, %d different files per row, prefetching on; median of %d "
              "interleaved repetitions [lowest, highest]\n",
              kFiles, repetitions);
  for (const Row& row : rows) {
    const auto [lo, hi] = std::minmax_element(row.us_per_read.begin(), row.us_per_read.end());
    const double m = median(row.us_per_read);
    const auto [clo, chi] =
        std::minmax_element(row.cpu_us_per_read.begin(), row.cpu_us_per_read.end());
    const double c = median(row.cpu_us_per_read);
    std::printf("depth %2d, width %6d: %7.2f us/read [%.2f, %.2f] -> %.2fx the root row%s; "
                "CPU %.2f us/read [%.2f, %.2f] -> %.2fx\n",
                row.depth, row.width, m, *lo, *hi, m / anchor,
                &row == &rows.front() ? " (anchor)" : " (target <= 1.3x)", c, *clo, *chi,
                c / cpu_anchor);
  }
  return 0;
}
