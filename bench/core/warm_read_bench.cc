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
// widths of 10 to 50,000 entries at depths 1 and 10. The service runs in-process on loopback.
//
// By default each row is warm in a process of its own: the bench runs itself once per row and
// round, the rows in turn within a round; the process seeds only its row, warms it and reports the
// median of its repetitions. A figure is the median over the rounds, with the spread (lowest and
// highest round) beside it. This is the target's measure: in one process the rows' data evict each
// other from the CPU caches between their passes, which costs even the root row ~40 % and grows
// with a row's memory footprint, so the ratios there follow the host's caches rather than the
// instance's work per read. Running the processes in turn per round makes host drift hit every row
// alike, and a row's ratio is the median of its ratios to the root row within each round (within
// each repetition in the interleaved mode).
//
// WARM_READ_MODE=interleaved measures all rows in one process instead, in turn within each
// repetition, each figure the median of the repetitions: reads with other instances' data
// competing for the caches.
//
//   warm_read_bench [repetitions [rounds]]   (default 21 repetitions: a row takes a few
//                                             milliseconds, and fewer repetitions leave its median
//                                             at the mercy of one slow phase; 7 rounds)
//   WARM_READ_ROWS=d0w1000,d10w50000 warm_read_bench   (only those rows, the first the anchor)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_fs_util.h"
#include "core/kivo_ll_for_test.h"
#include "support/result.h"

extern char** environ;

namespace {

using namespace kivo::bench;
using kivo::support::Err;
using kivo::support::Result;

constexpr int kFiles = 1000;
// The argument that makes the bench a row's own process, and the tag of the line it answers with.
constexpr char kRowArg[] = "--row";
constexpr std::string_view kRowTag = "warm-read-row ";

struct Row {
  Row(int d, int w) : depth(d), width(w), repo(fmt::format("d{}w{}", d, w)) {}

  int depth = 0;
  int width = 0;
  std::string repo;                // also the row's name in WARM_READ_ROWS and to its process
  std::vector<std::string> paths;  // absolute
  std::shared_ptr<kivo::core::KivoFs> fs;
  // Per repetition in one process; per round (that round's process median) across processes.
  std::vector<double> us_per_read;
  std::vector<double> cpu_us_per_read;  // the reading thread's CPU time
};

// Every row, less those WARM_READ_ROWS leaves out.
std::vector<Row> rows_asked() {
  std::vector<Row> rows;
  rows.emplace_back(0, kFiles);
  for (int depth : {1, 2, 3, 5, 10}) rows.emplace_back(depth, 10);
  for (int depth : {1, 10}) {
    for (int width : {1000, 10000, 50000}) rows.emplace_back(depth, width);
  }
  if (const char* only = std::getenv("WARM_READ_ROWS")) {
    const std::string keep = std::string(",") + only + ",";
    std::erase_if(rows,
                  [&](const Row& r) { return keep.find("," + r.repo + ",") == std::string::npos; });
  }
  return rows;
}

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

// Seeds, warms and measures `rows` in this process, every row once per repetition in turn.
void measure_in_process(std::vector<Row>& rows, int repetitions) {
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  auto service = std::move(kivo::fake::FakeService::start(options)).value();
  service->store().add_org("acme", kKey);
  // Declared before the instances, which are registered with the registry and log under the
  // directory: both must outlive them.
  ScratchDir wal("warm-read-bench");
  kivo::data::cache::CacheRegistry registry(fixed_platform());
  for (Row& row : rows) seed_row(*service, row);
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
  for (Row& row : rows) row.fs.reset();  // before the registry and the directory go
}

// A row's own process: measures the row and answers with one tagged line of its medians.
int run_row_process(const std::string& name, int repetitions) {
  std::vector<Row> rows = rows_asked();
  std::erase_if(rows, [&](const Row& r) { return r.repo != name; });
  if (rows.empty()) {
    std::fprintf(stderr, "warm_read_bench: no row %s\n", name.c_str());
    return 2;
  }
  measure_in_process(rows, repetitions);
  std::printf("%.*s%s %.6f %.6f\n", static_cast<int>(kRowTag.size()), kRowTag.data(), name.c_str(),
              median(rows[0].us_per_read), median(rows[0].cpu_us_per_read));
  return 0;
}

// Runs `row` in a fresh process of this executable (spawned, not forked, so it shares nothing
// with this one) and gives its median wall and CPU microseconds per read.
Result<std::pair<double, double>, std::string> measure_in_own_process(const char* argv0,
                                                                      const Row& row,
                                                                      int repetitions) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Err(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string reps = std::to_string(repetitions);
  const char* args[] = {argv0, kRowArg, row.repo.c_str(), reps.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(args), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return Err(fmt::format("spawn: {}", std::strerror(spawned)));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return Err(
        fmt::format("was killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Err(fmt::format("exited with status {}", WEXITSTATUS(status)));
  }
  // Anything else it printed is passed on, so no message of the row's process is lost.
  std::optional<std::pair<double, double>> medians;
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string line(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    double wall = 0, cpu = 0;
    char name[64] = {};
    if (line.starts_with(kRowTag) &&
        std::sscanf(line.c_str() + kRowTag.size(), "%63s %lf %lf", name, &wall, &cpu) == 3 &&
        name == row.repo) {
      medians = {wall, cpu};
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  if (!medians) return Err(std::string("answered without its medians"));
  return *medians;
}

// A row's ratio to the anchor: the median of its ratios within each repetition (or round), so
// that a slow phase of the host, which slows the rows measured in it alike, cancels out.
double paired_ratio(const std::vector<double>& row, const std::vector<double>& anchor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < row.size() && i < anchor.size(); ++i) {
    ratios.push_back(row[i] / anchor[i]);
  }
  return median(std::move(ratios));
}

void print_table(const std::vector<Row>& rows, const std::string& what) {
  const Row& anchor = rows.front();
  std::printf(
      "warm read_file, one caller, %d different files per row, prefetching on; %s "
      "[lowest, highest]; ratios are medians of the ratios within each\n",
      kFiles, what.c_str());
  for (const Row& row : rows) {
    const auto [lo, hi] = std::minmax_element(row.us_per_read.begin(), row.us_per_read.end());
    const double m = median(row.us_per_read);
    const auto [clo, chi] =
        std::minmax_element(row.cpu_us_per_read.begin(), row.cpu_us_per_read.end());
    const double c = median(row.cpu_us_per_read);
    std::printf(
        "depth %2d, width %6d: %7.2f us/read [%.2f, %.2f] -> %.2fx the root row%s; "
        "CPU %.2f us/read [%.2f, %.2f] -> %.2fx\n",
        row.depth, row.width, m, *lo, *hi, paired_ratio(row.us_per_read, anchor.us_per_read),
        &row == &anchor ? " (anchor)" : " (target <= 1.3x)", c, *clo, *chi,
        paired_ratio(row.cpu_us_per_read, anchor.cpu_us_per_read));
  }
}

int positive_or(const char* arg, int fallback) {
  const int asked = arg != nullptr ? std::atoi(arg) : 0;
  return asked > 0 ? asked : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::strcmp(argv[1], kRowArg) == 0) {
    return run_row_process(argv[2], positive_or(argv[3], 21));
  }
  const int repetitions = positive_or(argc > 1 ? argv[1] : nullptr, 21);
  const int rounds = positive_or(argc > 2 ? argv[2] : nullptr, 7);
  const std::string mode = std::getenv("WARM_READ_MODE") ? std::getenv("WARM_READ_MODE") : "";
  if (mode != "" && mode != "processes" && mode != "interleaved") {
    std::fprintf(stderr,
                 "warm_read_bench: WARM_READ_MODE is processes (the default) or interleaved\n");
    return 2;
  }
  std::vector<Row> rows = rows_asked();
  if (rows.empty()) {
    std::fprintf(stderr, "warm_read_bench: WARM_READ_ROWS keeps no row\n");
    return 2;
  }

  if (mode == "interleaved") {
    measure_in_process(rows, repetitions);
    print_table(rows, fmt::format("all rows in one process, median of {} interleaved repetitions",
                                  repetitions));
    return 0;
  }
  // No service and no thread here: every row's service and instance live in its own process.
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      auto medians = measure_in_own_process(argv[0], row, repetitions);
      if (!medians.ok()) {
        std::fprintf(stderr, "warm_read_bench: the process of row %s (round %d) %s\n",
                     row.repo.c_str(), round + 1, medians.error().c_str());
        return 1;
      }
      row.us_per_read.push_back(medians->first);
      row.cpu_us_per_read.push_back(medians->second);
    }
  }
  print_table(rows, fmt::format("each row in its own process, median over {} rounds of the "
                                "process's median of {} repetitions",
                                rounds, repetitions));
  return 0;
}
