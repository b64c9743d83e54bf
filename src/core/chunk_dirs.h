#pragma once
// Where an instance's heaps keep their chunk files, and how the directories of instances that are
// gone are told from those of live ones.
//
// Each directory a heap lives in holds a lock file (kDirLockName) on which its instance keeps an
// exclusive flock for its whole life. The lock, not the process id in a name, says whether a
// directory is in use: processes in other containers may share the temporary directory and reuse
// each other's ids, and a flock goes with its holder however it ends.
//
// - Directories an instance makes in the temporary directory ("kivofs-wal-PID-N",
//   "kivofs-ephemeral-PID-N") are its own; those of a process that died without removing them
//   are removed by the next construction (remove_dead_temp_dirs), only when nobody holds their
//   lock.
// - Under the disk cache's path the log and the local files use "wal" and "ephemeral", which
//   outlive the instance. They are trusted only as far as this system made them: a path that is
//   not this user's or that others may write in, a link at either name, a directory another
//   instance holds, or one that holds anything but this system's own chunk files is not used
//   (claim_cache_chunk_dir refuses it and the instance falls back to temporary directories). Chunk
//   files of earlier runs are removed even then: they hold what was written.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "data/cache/own_dir.h"
#include "support/result.h"

namespace kivo::core {

inline constexpr std::string_view kDirLockName = "kivofs.lock";

// The exclusive flock of one heap directory, held while this object lives.
class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(data::cache::OwnedFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

 private:
  data::cache::OwnedFd fd_;  // the lock file, flocked; closing it lets go
};

// Creates the lock file in `dir` (or opens the one there, never through a link; it must be a
// regular file of this user) and takes its lock without waiting. EWOULDBLOCK: another holds it.
support::Result<DirLock, std::error_code> lock_dir(int dir_fd);
support::Result<DirLock, std::error_code> lock_dir(const std::filesystem::path& dir);

// Locks `dir`, a directory the caller has just made, with a lock file that is held from the moment
// it appears: made under another name, locked, then renamed into place. A sweep by another process
// that finds the lock file free takes the directory for a dead instance's, so a lock file made
// before its lock is taken could lose the directory to one.
support::Result<DirLock, std::error_code> lock_new_dir(const std::filesystem::path& dir);

// Removes from `tmp` every directory of a dead instance: named "kivofs-wal-PID-N" or
// "kivofs-ephemeral-PID-N" (decimal numbers), a directory and not a link, owned by this user,
// holding a lock file whose lock can be taken now, or unchanged for a minute without one (its
// process died before it made one). Anything else is left alone; failures are ignored (the next
// construction tries again).
void remove_dead_temp_dirs(const std::filesystem::path& tmp);

// A heap's chunk directory under the disk cache's path, locked for the caller.
struct CacheChunkDir {
  std::filesystem::path path;  // `base`/`name`
  DirLock lock;
};

// Claims `base`/`name` for a heap: made 0700 when missing, never through a link, locked, and
// emptied of the chunk files ("chunk_N.bin", regular files of this user) of earlier runs. With
// `chunks_subdir` the chunk files live one level down (`base`/`name`/`chunks_subdir`, made or
// opened the same way), and that directory is all `name` may hold besides the lock file. Refused
// (nothing but earlier chunk files removed) when the place is not this user's own to use; a
// system error when `base` cannot be made or opened.
support::Result<CacheChunkDir, data::cache::DirError> claim_cache_chunk_dir(
    const std::filesystem::path& base, const std::string& name,
    const std::string& chunks_subdir = {});

}  // namespace kivo::core
