/*
 * Opens the directories the cache writes in and checks each one through its open descriptor, so
 * the ownership and mode tested belong to the directory actually opened. open_trusted_dir follows
 * the configured path as given. open_own_subdir makes or reuses a child without following a link.
 * Both pass their descriptor through the same check and return an OwnedFd that closes it when
 * destroyed. is_file_system_root stands apart and only compares a path with its parent.
 */
#include "data/cache/own_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::data::cache {

// Closes the descriptor it already holds, then takes the other's and leaves the other at -1 so it
// closes nothing. The self-check stops a self-move from closing its own descriptor.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

DirError refused(std::string reason) { return DirError{std::move(reason), {}}; }
DirError system_error(int error_number) {
  return DirError{{}, std::error_code(error_number, std::generic_category())};
}

// Uses fstat on the descriptor, not the path, so a name swapped after opening cannot change the
// result. Only the other-users write bit refuses; group write is not tested.
support::Result<OwnedFd, DirError> checked(OwnedFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return support::err(system_error(errno));
  if (st.st_uid != ::geteuid()) return support::err(refused("not owned by this user"));
  if ((st.st_mode & S_IWOTH) != 0) return support::err(refused("writable by other users"));
  return fd;
}

}  // namespace

support::Result<OwnedFd, DirError> open_trusted_dir(const std::filesystem::path& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return support::err(system_error(errno));
  return checked(std::move(fd));
}

support::Result<OwnSubdir, DirError> open_own_subdir(int parent_fd, const std::string& name) {
  // An existing entry (EEXIST) is accepted and checked like a new one; made records whether the
  // fchmod below applies.
  const bool made = ::mkdirat(parent_fd, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return support::err(system_error(errno));
  OwnedFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // errno is saved first because fstatat may overwrite it. Only a link turns the failure into a
    // refusal; any other cause keeps the original error.
    const int error_number = errno;
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return support::err(refused("a symbolic link"));
    }
    return support::err(system_error(error_number));
  }
  auto own = checked(std::move(fd));
  if (!own.ok()) return support::err(std::move(own).error());
  // The umask may have taken bits off; nothing else can have been put in it yet.
  if (made && ::fchmod(own->get(), 0700) != 0) return support::err(system_error(errno));
  return OwnSubdir{std::move(own).value(), made};
}

bool is_file_system_root(const std::filesystem::path& dir) {
  struct stat self {};
  struct stat parent {};
  if (::stat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode) ||
      ::stat((dir / "..").c_str(), &parent) != 0) {
    return false;
  }
  // Only the top of the namespace: a volume mounted for the cache (its own file system's root) is
  // what a disk cache path is for.
  return self.st_dev == parent.st_dev && self.st_ino == parent.st_ino;
}

}  // namespace kivo::data::cache
