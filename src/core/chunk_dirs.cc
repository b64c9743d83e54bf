#include "core/chunk_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::core {

using data::cache::DirError;
using data::cache::OwnedFd;

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

// How long a directory of ours may stand without its lock file before it counts as a dead
// process's: an instance makes the lock file right after the directory.
constexpr auto kLocklessGrace = std::chrono::minutes(1);

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "kivofs-wal-PID-N" or "kivofs-ephemeral-PID-N".
bool named_like_ours(std::string_view name) {
  for (std::string_view prefix : {"kivofs-wal-", "kivofs-ephemeral-"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) &&
           all_digits(rest.substr(dash + 1));
  }
  return false;
}

bool is_chunk_name(std::string_view name) {
  return name.starts_with("chunk_") && name.ends_with(".bin") &&
         all_digits(name.substr(6, name.size() - 6 - 4));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the directory `fd` (itself left open), without "." and "..".
std::optional<std::vector<std::string>> names_in(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir.get());  // the copy shares its position with `fd`
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool is_own(const struct stat& st, mode_t kind) {
  return (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid();
}

// Removes the chunk files of earlier runs from the directory `fd`; false when it holds anything
// else (which stays). `allowed_subdir`, when not empty, may stand there as a directory of this
// user's and is searched the same way.
bool clear_own_chunks(int fd, const std::string& allowed_subdir) {
  auto names = names_in(fd);
  if (!names) return false;
  bool only_ours = true;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      only_ours = false;
      continue;
    }
    if (name == kDirLockName && is_own(st, S_IFREG)) continue;
    if (is_chunk_name(name) && is_own(st, S_IFREG)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0) only_ours = false;
      continue;
    }
    if (!allowed_subdir.empty() && name == allowed_subdir && is_own(st, S_IFDIR)) {
      OwnedFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid() || !clear_own_chunks(sub.get(), {})) only_ours = false;
      continue;
    }
    only_ours = false;
  }
  return only_ours;
}

DirError refused(std::string reason) { return DirError{std::move(reason), {}}; }

}  // namespace

support::Result<DirLock, std::error_code> lock_dir(int dir_fd) {
  const std::string name(kDirLockName);
  // Never blocking on a special file someone put there.
  OwnedFd fd(
      ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return support::err(last_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return support::err(last_errno());
  if (!is_own(st, S_IFREG)) return support::err(std::make_error_code(std::errc::permission_denied));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return support::err(last_errno());
  return DirLock(std::move(fd));
}

support::Result<DirLock, std::error_code> lock_dir(const std::filesystem::path& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return support::err(last_errno());
  return lock_dir(fd.get());
}

support::Result<DirLock, std::error_code> lock_new_dir(const std::filesystem::path& dir) {
  OwnedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return support::err(last_errno());
  const std::string name(kDirLockName);
  const std::string fresh = name + ".new";
  OwnedFd fd(::openat(dir_fd.get(), fresh.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return support::err(last_errno());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::renameat(dir_fd.get(), fresh.c_str(), dir_fd.get(), name.c_str()) != 0) {
    const std::error_code error = last_errno();
    ::unlinkat(dir_fd.get(), fresh.c_str(), 0);
    return support::err(error);
  }
  return DirLock(std::move(fd));
}

void remove_dead_temp_dirs(const std::filesystem::path& tmp) {
  OwnedFd tmp_fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp_fd.valid()) return;
  auto names = names_in(tmp_fd.get());
  if (!names) return;
  for (const std::string& name : *names) {
    if (!named_like_ours(name)) continue;
    struct stat st {};
    if (::fstatat(tmp_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_own(st, S_IFDIR)) {
      continue;
    }
    OwnedFd dir(
        ::openat(tmp_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    // A directory without a lock file may be a live instance's that has not made it yet; one
    // that has gone without it for a while is a process's that died in between. Its lock file is
    // made here and taken like any other, so that a late maker fails to lock it.
    const bool lockless_for_long =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) >
        kLocklessGrace;
    const std::string lock_name(kDirLockName);
    OwnedFd lock(::openat(
        dir.get(), lock_name.c_str(),
        O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (lockless_for_long ? O_CREAT : 0), 0600));
    struct stat lock_st {};
    if (!lock.valid() || ::fstat(lock.get(), &lock_st) != 0 || !is_own(lock_st, S_IFREG) ||
        ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // Held until the directory is gone, so that no other process judges it meanwhile. Links
    // inside are removed, never followed.
    std::error_code ec;
    std::filesystem::remove_all(tmp / name, ec);
  }
}

support::Result<CacheChunkDir, DirError> claim_cache_chunk_dir(const std::filesystem::path& base,
                                                               const std::string& name,
                                                               const std::string& chunks_subdir) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return support::err(DirError{{}, ec});
  auto base_fd = data::cache::open_trusted_dir(base);
  if (!base_fd.ok()) return support::err(std::move(base_fd).error());
  auto dir = data::cache::open_own_subdir(base_fd->get(), name);
  if (!dir.ok()) {
    // Something of someone else's stands at the name: it is neither used nor removed, and the
    // instance falls back as it does for a link there.
    struct stat st {};
    if (::fstatat(base_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return support::err(refused("not a directory"));
    }
    return support::err(std::move(dir).error());
  }
  struct stat lock_st {};
  const bool had_lock_file = ::fstatat(dir->fd.get(), std::string(kDirLockName).c_str(), &lock_st,
                                       AT_SYMLINK_NOFOLLOW) == 0;
  auto lock = lock_dir(dir->fd.get());
  if (!lock.ok()) {
    if (lock.error() == std::errc::operation_would_block) {
      return support::err(refused("in use by another instance"));
    }
    if (lock.error() == std::errc::permission_denied ||
        lock.error() == std::errc::too_many_symbolic_link_levels) {
      return support::err(refused("its lock file is not a regular file of this user"));
    }
    return support::err(DirError{{}, lock.error()});
  }
  if (!clear_own_chunks(dir->fd.get(), chunks_subdir)) {
    // The directory is someone else's: it keeps no lock file of ours.
    if (!had_lock_file) ::unlinkat(dir->fd.get(), std::string(kDirLockName).c_str(), 0);
    return support::err(refused("it holds files this system did not make"));
  }
  if (!chunks_subdir.empty()) {
    auto sub = data::cache::open_own_subdir(dir->fd.get(), chunks_subdir);
    if (!sub.ok()) return support::err(std::move(sub).error());
  }
  return CacheChunkDir{base / name, std::move(lock).value()};
}

}  // namespace kivo::core
