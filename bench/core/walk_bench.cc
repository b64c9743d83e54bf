// A whole-tree walk through the path layer, in one run, as ratios:
//
//   a repository of 10,000 files (256 B to 16 KiB, log-uniform) in 100 directories of 100 files
//   under 10 top directories, walked by one caller through a fresh instance: read_dir of every
//   directory and read_file of every file, depth first in listing order;
//   - prefetching on against prefetching off; target: on at most 0.5x off;
//   - each against `git clone` of the same tree plus a read of every file of the clone; target:
//     at most 1.0x. The bare repository cloned from is packed first (one pack, no loose objects),
//     as any repository a server holds is: cloning loose objects makes git compress and search
//     deltas for every blob on each clone, which no server does. Two clones of it: by local path
//     (git links or copies the pack and checks out; no pack protocol) and over file:// (the pack
//     protocol runs as it would against a server, on a pack it can reuse as it stands).
//
// The clock starts before the first listing of the repository (the instance is made before it)
// and, on the other side, before `git clone` starts. Each figure is the median of the passes
// (five by default), with the lowest and highest beside it, the four sides in an order that turns
// by one each pass; every ratio is taken on the medians. Each instance side also prints its
// service calls per file read, counted after its walks ended (one GetBlob per file and one
// ListTree per directory is the floor). The service runs in-process on loopback; git's side runs
// on local disk.
//
//   walk_bench [passes]   (default 5)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "bench_fs_util.h"
#include "core/kivo_ll_for_test.h"

namespace {

using namespace kivo::bench;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kDirs = 111;  // the root, 10 top directories and 100 below them

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string figure(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.3f} s [{:.3f}, {:.3f}]", median(v), *lo, *hi);
}

// The machine's load over 1, 5 and 15 minutes, as the kernel counts it.
std::string load_average() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// Service calls per file read of one side's passes.
struct Calls {
  std::vector<double> get_blob, list_tree;
};

std::string path_of(int i) {
  return fmt::format("d{}/e{}/f{:05}.txt", i / 1000, (i / 100) % 10, i);
}

// Depth first through the path layer; returns the bytes read and counts the files.
std::uint64_t walk(const kivo::core::KivoFs& kfs, const std::string& dir, int& files) {
  auto listing = kfs.read_dir(dir);
  if (!listing.ok()) std::abort();
  std::uint64_t bytes = 0;
  for (const auto& [name, kind] : *listing) {
    const std::string path = dir + "/" + name;
    if (kind == kivo::data::EntryKind::Dir) {
      bytes += walk(kfs, path, files);
    } else {
      auto content = kfs.read_file(path);
      if (!content.ok()) std::abort();
      bytes += content->size();
      ++files;
    }
  }
  return bytes;
}

double walk_fs(const BenchRepo& repo, kivo::data::cache::CacheRegistry& registry, bool prefetch,
               const fs::path& wal, Calls& calls) {
  auto kfs = open_fs(repo, registry, prefetch, 1ULL << 30, wal);
  auto& control = repo.service->control();
  control.reset_counts();
  int files = 0;
  const auto start = Clock::now();
  const std::uint64_t bytes = walk(*kfs, "/acme/bench", files);
  const double secs = seconds_since(start);
  if (files != kFiles || bytes != repo.total_bytes) std::abort();
  wait_prefetch_idle(kfs->ll());
  calls.get_blob.push_back(static_cast<double>(control.call_count("GetBlob")) / kFiles);
  calls.list_tree.push_back(static_cast<double>(control.call_count("ListTree")) / kFiles);
  return secs;
}

int run_git(const std::string& args) {
  const std::string cmd = "git " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// git clone of `source` (a path or a file:// URL) into `dest`, then every file of the clone read
// (`expected_bytes` in all); `clone_secs` gets the clone's share.
double clone_and_read(const std::string& source, const fs::path& dest, std::uint64_t expected_bytes,
                      double& clone_secs) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  const auto start = Clock::now();
  if (run_git(fmt::format("clone -q {} {}", source, dest.string())) != 0) std::abort();
  clone_secs = seconds_since(start);
  std::uint64_t bytes = 0;
  int files = 0;
  std::vector<char> buf(1 << 16);
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      bytes += static_cast<std::uint64_t>(in.gcount());
    }
    ++files;
  }
  const double secs = seconds_since(start);
  if (files != kFiles || bytes != expected_bytes) std::abort();
  return secs;
}

// Objects of `bare` stored loose, one file each, rather than in a pack.
int loose_objects(const fs::path& bare) {
  int n = 0;
  for (const auto& dir : fs::directory_iterator(bare / "objects")) {
    const std::string name = dir.path().filename().string();
    if (name.size() != 2 || !dir.is_directory()) continue;  // pack/ and info/
    const auto objects = fs::directory_iterator(dir.path());
    n += static_cast<int>(std::distance(fs::begin(objects), fs::end(objects)));
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const int passes = asked > 0 ? asked : 5;
  BenchRepo repo = make_repo(kFiles, 8.0, 14.0, path_of, true);
  ScratchDir scratch("walk-bench");
  kivo::data::cache::CacheRegistry registry(kivo::bench::fixed_platform());
  std::printf("%d files, %.1f MiB in all\n", kFiles,
              static_cast<double>(repo.total_bytes) / (1 << 20));

  // The same tree as a git repository, cloned bare and packed as a server holds it.
  const fs::path src = scratch.path / "src", bare = scratch.path / "bare.git",
                 dest = scratch.path / "clone", wal = scratch.path / "wal";
  for (const BenchFile& f : repo.files) {
    fs::create_directories((src / f.path).parent_path());
    std::ofstream(src / f.path, std::ios::binary) << f.content;
  }
  const std::string in_src =
      fmt::format("-C {} -c user.name=bench -c user.email=bench@localhost", src.string());
  if (run_git(fmt::format("-C {} init -q", src.string())) != 0 ||
      run_git(in_src + " add -A") != 0 || run_git(in_src + " commit -q -m bench") != 0 ||
      run_git(fmt::format("clone -q --bare {} {}", src.string(), bare.string())) != 0 ||
      run_git(fmt::format("-C {} repack -q -a -d -f", bare.string())) != 0) {
    std::fprintf(stderr, "git is needed for the clone side of this benchmark\n");
    return 1;
  }
  if (const int loose = loose_objects(bare); loose != 0) {
    std::fprintf(stderr, "the anchor repository still holds %d loose objects\n", loose);
    return 1;
  }
  const std::string by_path = bare.string(), by_url = "file://" + bare.string();

  std::vector<double> off, on, local, url, local_clone, url_clone;
  Calls off_calls, on_calls;
  for (int pass = 0; pass < passes; ++pass) {
    for (int k = 0; k < 4; ++k) {
      double clone_secs = 0;
      switch ((k + pass) % 4) {
        case 0:
          off.push_back(walk_fs(repo, registry, false, wal, off_calls));
          break;
        case 1:
          on.push_back(walk_fs(repo, registry, true, wal, on_calls));
          break;
        case 2:
          local.push_back(clone_and_read(by_path, dest, repo.total_bytes, clone_secs));
          local_clone.push_back(clone_secs);
          break;
        default:
          url.push_back(clone_and_read(by_url, dest, repo.total_bytes, clone_secs));
          url_clone.push_back(clone_secs);
          break;
      }
    }
  }
  const double m_off = median(off), m_on = median(on);
  std::printf("median of %d passes [lowest, highest]; load %s\n", passes, load_average().c_str());
  for (const auto& [name, times, calls] :
       {std::tuple{"off", &off, &off_calls}, std::tuple{"on ", &on, &on_calls}}) {
    std::printf("walk, prefetch %s: %s; per file read: GetBlob %.3f, ListTree %.4f (floor %.4f)\n",
                name, figure(*times).c_str(), median(calls->get_blob), median(calls->list_tree),
                static_cast<double>(kDirs) / kFiles);
  }
  std::printf("prefetch on / off: %.2fx (target <= 0.5x)\n", m_on / m_off);
  for (const auto& [name, times, clones] : {std::tuple{"local path", &local, &local_clone},
                                            std::tuple{"file://   ", &url, &url_clone}}) {
    const double m_git = median(*times);
    std::printf(
        "git clone (%s) + read: %s (clone %.3f s) -> prefetch on %.2fx, off %.2fx (target <= "
        "1.0x)\n",
        name, figure(*times).c_str(), median(*clones), m_on / m_git, m_off / m_git);
  }
  return 0;
}
