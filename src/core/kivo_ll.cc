// KivoLL: construction of the state, and the directories the state's heaps live in.

#include "core/kivo_ll.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "core/kivo_ll_internal.h"
#include "core/kivo_ll_locator.h"
#include "core/leaky_bucket.h"
#include "core/write_wal.h"
#include "data/cache/disk_store.h"
#include "data/cache/own_dir.h"
#include "protocol/modes.h"
#include "support/trace.h"

namespace kivo::core {

// --- Directories ---

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

Result<std::filesystem::path, std::error_code> unique_temp_path(std::string_view prefix) {
  const std::filesystem::path tmp = data::temp_dir();
  for (;;) {
    const std::uint64_t n = g_temp_counter.fetch_add(1);
    std::filesystem::path path = tmp / fmt::format("{}-{}-{}", prefix, ::getpid(), n);
    // mkdir never follows a link at the last component and fails on any existing name, so the
    // directory made here is new and ours alone.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Err{std::error_code(errno, std::generic_category())};
  }
}

namespace {

// The directories OwnedTempDirs hold; process-wide and never destroyed, as instances may be
// released while statics are torn down.
struct OwnedDirs {
  support::Mutex mu;
  std::set<std::filesystem::path> paths GUARDED_BY(mu);
};

OwnedDirs& owned_dirs() {
  static OwnedDirs* const dirs = std::make_unique<OwnedDirs>().release();
  return *dirs;
}

// Links inside are removed, never followed; the directory is 0700, so only this process put
// anything there.
std::error_code remove_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

void warn_unremoved(const std::filesystem::path& path, const std::error_code& ec) {
  if (!ec) return;
  KIVO_WARN(kTarget, "could not remove the instance's temporary directory",
            trace::field("path", path.string()), trace::field("error", ec.message()));
}

}  // namespace

OwnedTempDir::OwnedTempDir(std::filesystem::path path, DirLock dir_lock)
    : path_(std::move(path)), lock_(std::move(dir_lock)) {
  OwnedDirs& dirs = owned_dirs();
  support::MutexLock lock(dirs.mu);
  dirs.paths.insert(path_);
}

OwnedTempDir& OwnedTempDir::operator=(OwnedTempDir&& other) noexcept {
  if (this != &other) {
    OwnedTempDir gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

OwnedTempDir::~OwnedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  {
    OwnedDirs& dirs = owned_dirs();
    support::MutexLock lock(dirs.mu);
    // Removed at exit already.
    if (dirs.paths.erase(path_) == 0) return;
    // Removed with the lock held: the removal at exit waits for it, so an instance released on
    // another thread as the process ends cannot leave its directory half removed.
    ec = remove_dir(path_);
  }
  warn_unremoved(path_, ec);
}

void remove_owned_temp_dirs_at_exit() {
  std::vector<std::pair<std::filesystem::path, std::error_code>> failed;
  {
    OwnedDirs& dirs = owned_dirs();
    support::MutexLock lock(dirs.mu);
    for (const std::filesystem::path& path : dirs.paths) {
      if (std::error_code ec = remove_dir(path)) failed.emplace_back(path, ec);
    }
    dirs.paths.clear();
  }
  for (const auto& [path, ec] : failed) warn_unremoved(path, ec);
}

std::filesystem::path wal_dir_default() { return data::temp_dir() / "kivofs-wal"; }

namespace {

// The path's components as a directory name: repeated and trailing separators and "." after the
// first component say nothing, ".." stays (it may cross a link).
std::vector<std::filesystem::path> dir_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : p) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  return dir_components(a) == dir_components(b);
}

}  // namespace

std::filesystem::path wal_dir_choose(const std::filesystem::path& configured,
                                     const data::DiskCacheConfig& disk) {
  if (!same_dir(configured, wal_dir_default())) return configured;
  if (const std::filesystem::path* path = disk.path()) return *path / "wal";
  return configured;
}

// --- Construction ---

KivoLLState::KivoLLState(data::FsConfig config, EphemeralHeap ephemeral_heap,
                         std::shared_ptr<data::KivoData> data,
                         std::shared_ptr<data::cache::ConflictCache> conflict_cache,
                         std::shared_ptr<data::Prefetcher> prefetcher,
                         std::shared_ptr<const Invalidator> invalidator,
                         std::size_t retained_records, std::uint64_t first_free_ino)
    : config(std::move(config)),
      heap_tree(std::move(ephemeral_heap)),
      data(std::move(data)),
      writer(*this->data),
      conflict_cache(std::move(conflict_cache)),
      inodes(file_wal, retained_records, first_free_ino),
      prefetcher(std::move(prefetcher)),
      invalidator(std::move(invalidator)) {}

namespace {

// The records made at construction: the root and the organisations.
InodeRecord fixed_record(std::uint64_t ino, std::optional<std::uint64_t> parent, std::string name,
                         const data::FsConfig& config) {
  InodeRecord r;
  r.attr.parent = parent;
  r.attr.crtime = std::chrono::system_clock::now();
  r.attr.mtime = std::chrono::system_clock::now();
  r.attr.ino = ino;
  r.attr.uid = config.uid;
  r.attr.gid = config.gid;
  r.attr.perm = protocol::file_mode::kDirPerm;
  r.attr.kind = data::EntryKind::Dir;
  r.name = std::move(name);
  r.backing.v = InodeBacking::Local{};
  return r;
}

// A heap's chunk directory and how it came to be: a unique directory made here, one under the
// disk cache's path claimed here (both need no emptying by the heap), or a configured log
// directory, emptied by the heap.
struct ChunkDir {
  std::filesystem::path path;
  MmapHeap::DirOrigin origin;
  OwnedTempDir owned;  // the unique directory with its lock, or the claimed directory's lock
};

Result<ChunkDir, InodeError> temp_chunk_dir(std::string_view prefix) {
  auto made = unique_temp_path(prefix);
  if (!made) return Err{InodeError(data::Fault::system(made.error()))};
  auto lock = lock_new_dir(made.value());
  if (!lock) {
    std::error_code ec;
    std::filesystem::remove(made.value(), ec);
    return Err{InodeError(data::Fault::system(lock.error()))};
  }
  return ChunkDir{made.value(), MmapHeap::DirOrigin::kCreatedExclusively,
                  OwnedTempDir(made.value(), std::move(lock).value())};
}

// `name` under the disk cache's path when it may be used; else nothing, with the reason.
Result<std::optional<ChunkDir>, InodeError> cache_chunk_dir(const std::filesystem::path& base,
                                                            const std::string& name,
                                                            const std::string& chunks_subdir,
                                                            std::string& refusal) {
  auto claimed = claim_cache_chunk_dir(base, name, chunks_subdir);
  if (claimed) {
    return std::optional<ChunkDir>(ChunkDir{claimed->path, MmapHeap::DirOrigin::kCreatedExclusively,
                                            OwnedTempDir(std::move(claimed->lock))});
  }
  if (!claimed.error().refused()) {
    return Err{InodeError(data::disk_cache_fault(base, base / name, claimed.error().system))};
  }
  refusal = claimed.error().refusal;
  return std::optional<ChunkDir>();
}

struct ChunkDirs {
  ChunkDir ephemeral;
  ChunkDir log;
};

// The ephemeral heap's and the log's chunk directories: "ephemeral" and "wal" under the disk
// cache's path when there is one and it may be used, else (with one WARN) new directories of their
// own in the temporary directory; a configured log directory is used as it is.
Result<ChunkDirs, InodeError> chunk_dirs(const data::FsConfig& config) {
  const std::filesystem::path* disk = config.cache.disk.path();
  const bool configured_log = !same_dir(config.wal_dir, wal_dir_default());
  std::string refusal;
  std::optional<ChunkDir> ephemeral;
  std::optional<ChunkDir> log;
  if (disk != nullptr) {
    ephemeral = KIVO_TRY(cache_chunk_dir(*disk, "ephemeral", "heap_chunks", refusal));
    if (!configured_log) log = KIVO_TRY(cache_chunk_dir(*disk, "wal", "", refusal));
  }
  if (configured_log) {
    log = ChunkDir{config.wal_dir, MmapHeap::DirOrigin::kExisting, OwnedTempDir()};
  }
  if (!refusal.empty()) {
    KIVO_WARN(kTarget,
              "disk cache path not used for the write log or local files — using temporary "
              "directories",
              trace::field("path", disk->string()), trace::field("reason", refusal));
  }
  if (!ephemeral) ephemeral = KIVO_TRY(temp_chunk_dir("kivofs-ephemeral"));
  if (!log) log = KIVO_TRY(temp_chunk_dir("kivofs-wal"));
  return ChunkDirs{std::move(*ephemeral), std::move(*log)};
}

Result<client::ServiceClient, client::ClientInitError> default_client(
    const data::OrgConfig& org, const data::FsConfig& config) {
  return client::ServiceClient::create(org.api_key.expose(), config.api_base_url, config.vcs_url);
}

// `caller` is the span current where KivoLL::make was called (the instance's): the sweeper runs
// in it.
Result<std::shared_ptr<KivoLLState>, InodeError> build(
    data::FsConfig config, std::shared_ptr<const Invalidator> invalidator, KivoLLEnv env,
    trace::Span caller) {
  // The cache, the log and the local files would put their directories at the top of a whole
  // file system: the instance runs without a disk tier there.
  if (const std::filesystem::path* path = config.cache.disk.path();
      path != nullptr && data::cache::is_file_system_root(*path)) {
    data::cache::warn_disk_dir_refused(*path, "the root of a file system");
    config.cache.disk = data::DiskCacheConfig{};
  }
  const data::AccessMode mode =
      config.read_only ? data::AccessMode::ReadOnly : data::AccessMode::ReadWrite;
  std::shared_ptr<data::KivoData> data =
      KIVO_TRY(data::KivoData::create(config.cache, mode, std::move(env.data)));

  // The fixed records are made here and enter the table once the state exists; nothing can see
  // the state before make returns, so the order of the steps is kept as far as anyone can tell.
  std::uint64_t next_ino = 1;
  std::vector<InodeRecord> fixed;
  fixed.push_back(fixed_record(next_ino++, std::nullopt, "", config));
  std::vector<std::pair<std::string, std::uint64_t>> org_pairs;
  const KivoLLEnv::MakeClient make_client =
      env.make_client ? env.make_client : KivoLLEnv::MakeClient(default_client);
  for (const data::OrgConfig& org : config.orgs) {
    const std::uint64_t n = next_ino++;  // consumed even when the client fails
    auto client = make_client(org, config);
    if (!client) {
      const std::string message =
          fmt::format("failed to create a kivo client for org {}. skipping...", org.name);
      KIVO_ERROR(kTarget, message, trace::field("org", org.name),
                 trace::field("reason", fmt::format("{}", client.error())));
      continue;
    }
    fixed.push_back(fixed_record(n, kRootIno, org.name, config));
    org_pairs.emplace_back(org.name, n);
    data->add_org_sync(org.name, std::move(client).value(), org.mounted_repos);
  }

  const data::cache::ConflictCacheSizes sizes = data::cache::conflict_cache_sizes(config.cache);
  std::shared_ptr<data::Prefetcher> prefetcher;
  if (config.prefetch.enabled) {
    prefetcher = data::Prefetcher::create(
        data, config.prefetch,
        data->caches().blobs->memory_capacity() + data->blob_disk_capacity());
  }
  std::shared_ptr<data::cache::ConflictCache> conflict_cache =
      KIVO_TRY(data::cache::build_conflict_cache(nullptr, sizes.disk_dir, sizes.disk_bytes,
                                                 sizes.memory_bytes));

  // Directories of processes that died without removing them hold what those wrote.
  remove_dead_temp_dirs(data::temp_dir());
  ChunkDirs dirs = KIVO_TRY(chunk_dirs(config));
  ChunkDir& eph_dir = dirs.ephemeral;
  auto eph_heap =
      EphemeralHeap::create(eph_dir.path / "heap_chunks", kEphemeralFirstChunk, eph_dir.origin);
  if (!eph_heap) return Err{data::convert_heap_error(eph_heap.error())};

  ChunkDir& log_dir = dirs.log;
  auto log_heap = MmapHeap::create(log_dir.path, config.wal_initial_size, log_dir.origin);
  if (!log_heap) return Err{InodeError(data::Fault::system(log_heap.error()))};

  auto state = std::make_shared<KivoLLState>(
      std::move(config), std::move(eph_heap).value(), std::move(data), std::move(conflict_cache),
      std::move(prefetcher), std::move(invalidator), env.retained_records, next_ino);
  state->own_dirs.push_back(std::move(eph_dir.owned));
  state->own_dirs.push_back(std::move(log_dir.owned));
  for (InodeRecord& record : fixed) {
    const std::uint64_t n = record.attr.ino;
    const std::string name = record.name;
    if (!state->inodes.insert_fixed(std::move(record))) {
      return Err{InodeError(data::Fault::internal(
          n == kRootIno ? std::string("failed to insert root inode into itable")
                        : fmt::format("failed to insert org inode for {} into itable", name)))};
    }
  }
  for (auto& [name, n] : org_pairs) state->inodes.orgs().insert(std::move(name), n);
  state->inodes.orgs().freeze();

  // The log holds the state weakly; its sweeper starts at once.
  auto wal =
      std::make_shared<WriteWal>(std::move(log_heap).value(),
                                 WalSettings::from_config(state->config), make_wal_backend(state));
  LeakyBucket::start(wal, std::move(caller));
  if (!state->file_wal.set(std::move(wal))) {
    return Err{InodeError(data::Fault::internal("file_wal already initialized"))};
  }
  return state;
}

}  // namespace

Result<KivoLL, InodeError> KivoLL::make(data::FsConfig config,
                                        std::shared_ptr<const Invalidator> invalidator,
                                        KivoLLEnv env) {
  trace::Span caller = trace::Span::current();
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "new");
  trace::EnterGuard entered = span.enter();
  auto built = build(std::move(config), std::move(invalidator), std::move(env), std::move(caller));
  if (!built) {
    KIVO_DEBUG(kTarget, "", trace::field_debug("error", built.error()));
    return Err{std::move(built).error()};
  }
  // A request found applied after it failed: the view of its names follows the change. Held
  // weakly, as the writer lives in the state.
  std::weak_ptr<KivoLLState> weak = built.value();
  built.value()->writer.on_settled([weak](std::string_view org, std::string_view repo,
                                          data::WriteHandle& handle, const protocol::TreeId* tree,
                                          std::vector<std::string> names) {
    if (std::shared_ptr<KivoLLState> state = weak.lock()) {
      KivoLL(std::move(state)).settle_names(org, repo, handle, tree, names);
    }
  });
  return KivoLL(std::move(built).value());
}

std::shared_ptr<WriteWal> KivoLL::write_log() const { return state_->file_wal.get(); }

const OrgInodes& KivoLL::org_inodes() const { return state_->inodes.orgs(); }

}  // namespace kivo::core
