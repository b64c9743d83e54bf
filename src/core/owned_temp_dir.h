#pragma once
// OwnedTempDir: a directory an instance made for itself, removed with it; and the temporary
// paths of an instance's heaps.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/chunk_dirs.h"
#include "data/config.h"
#include "support/result.h"

namespace kivo::core {

// A directory an instance made for itself in the temporary directory (unique_temp_path), removed
// with everything in it when the instance goes: its name is the instance's alone and nothing
// reads it again, so each instance without a disk cache would otherwise leave two directories of
// chunk files, holding what it buffered, behind it. Its lock (core/chunk_dirs.h) is held until
// then, so that no other process takes it for a dead instance's; for a directory the instance
// uses but keeps (under the disk cache's path) only the lock is held.
//
// The paths owned at any time are also known process-wide, for remove_owned_temp_dirs_at_exit.
class OwnedTempDir {
 public:
  OwnedTempDir() = default;
  OwnedTempDir(std::filesystem::path path, DirLock dir_lock);
  explicit OwnedTempDir(DirLock dir_lock) : lock_(std::move(dir_lock)) {}
  OwnedTempDir(OwnedTempDir&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  OwnedTempDir& operator=(OwnedTempDir&& other) noexcept;
  ~OwnedTempDir();

 private:
  std::filesystem::path path_;  // empty: none owned
  DirLock lock_;                // let go after the directory is removed
};

// Removes every directory an OwnedTempDir holds now, for the end of the process: instances that
// were never released keep theirs otherwise. Their heaps keep the removed files' mappings but can
// add no chunk, so nothing may write through them afterwards.
void remove_owned_temp_dirs_at_exit();

// The temporary directory joined with prefix + "-" + pid + "-" + n, for the next n of a
// process-wide counter, made here exclusively with mode 0700; a name that exists already moves
// the counter on. The directory is the caller's alone.
support::Result<std::filesystem::path, std::error_code> unique_temp_path(std::string_view prefix);
// The temporary directory joined with "kivofs-wal": the value that means no log directory was set.
std::filesystem::path wal_dir_default();
// The configured log directory unless it is the default; for the default, the disk cache's path
// joined with "wal" when there is one, else the default.
std::filesystem::path wal_dir_choose(const std::filesystem::path& configured,
                                     const data::DiskCacheConfig& disk);

}  // namespace kivo::core
