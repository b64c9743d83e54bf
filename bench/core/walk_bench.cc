// A whole-tree walk through the path layer, in one run, as ratios:
//
//   a repository of 10,000 files (256 B to 16 KiB, log-uniform) in 100 directories of 100 files
//   under 10 top directories, walked by one caller through a fresh instance: read_dir of every
//   directory and read_file of every file, depth first in listing order;
//   - prefetching on against prefetching off; target: on at most 0.5x off;
//   - each against `git clone` of the same tree from a local bare repository (over file://, so
//     that the pack protocol runs as it would against a server) plus a read of every file of the
//     clone; target: at most 1.0x.
//
// The clock starts before the first listing of the repository (the instance is made before it)
// and, on the other side, before `git clone` starts. Each figure is the best of three passes, the
// sides in alternation. The service runs in-process on loopback; git's side runs on local disk.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "bench_fs_util.h"

namespace {

using namespace kivo::bench;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kPasses = 3;

std::string path_of(int i) { return fmt::format("d{}/e{}/f{:05}.txt", i / 1000, (i / 100) % 10, i); }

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
               const fs::path& wal) {
  auto kfs = open_fs(repo, registry, prefetch, 1ULL << 30, wal);
  int files = 0;
  const auto start = Clock::now();
  const std::uint64_t bytes = walk(*kfs, "/acme/bench", files);
  const double secs = seconds_since(start);
  if (files != kFiles || bytes != repo.total_bytes) std::abort();
  if (kfs->ll()->prefetcher) kfs->ll()->prefetcher->wait_idle();
  return secs;
}

int run_git(const std::string& args) {
  const std::string cmd = "git " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// git clone from the bare repository into `dest`, then every file of the clone read; `clone_secs`
// gets the clone's share.
double clone_and_read(const fs::path& bare, const fs::path& dest, double& clone_secs) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  const auto start = Clock::now();
  if (run_git(fmt::format("clone -q file://{} {}", bare.string(), dest.string())) != 0) std::abort();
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
  if (files != kFiles) std::abort();
  return secs;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  BenchRepo repo = make_repo(kFiles, 8.0, 14.0, path_of, true);
  ScratchDir scratch("walk-bench");
  kivo::data::cache::CacheRegistry registry(kivo::bench::fixed_platform());
  std::printf("%d files, %.1f MiB in all\n", kFiles,
              static_cast<double>(repo.total_bytes) / (1 << 20));

  // The same tree as a git repository, cloned bare.
  const fs::path src = scratch.path / "src", bare = scratch.path / "bare.git",
                 dest = scratch.path / "clone", wal = scratch.path / "wal";
  for (const BenchFile& f : repo.files) {
    fs::create_directories((src / f.path).parent_path());
    std::ofstream(src / f.path, std::ios::binary) << f.content;
  }
  const std::string in_src = fmt::format("-C {} -c user.name=bench -c user.email=bench@localhost",
                                         src.string());
  if (run_git(fmt::format("-C {} init -q", src.string())) != 0 ||
      run_git(in_src + " add -A") != 0 || run_git(in_src + " commit -q -m bench") != 0 ||
      run_git(fmt::format("clone -q --bare {} {}", src.string(), bare.string())) != 0) {
    std::fprintf(stderr, "git is needed for the clone side of this benchmark\n");
    return 1;
  }

  double off = 1e9, on = 1e9, git = 1e9, git_clone = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    off = std::min(off, walk_fs(repo, registry, false, wal));
    on = std::min(on, walk_fs(repo, registry, true, wal));
    double clone_secs = 0;
    const double secs = clone_and_read(bare, dest, clone_secs);
    if (secs < git) {
      git = secs;
      git_clone = clone_secs;
    }
  }
  std::printf("walk, prefetch off: %.3f s\n", off);
  std::printf("walk, prefetch on:  %.3f s -> %.2fx off (target <= 0.5x)\n", on, on / off);
  std::printf(
      "git clone + read:   %.3f s (clone %.3f s) -> prefetch on %.2fx, off %.2fx (target <= "
      "1.0x)\n",
      git, git_clone, on / git, off / git);
  return 0;
}
