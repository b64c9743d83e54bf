/*
 * Forwards each DiskFiles call unchanged to the system call of the same name, so results and errno
 * come straight from the system; system() hands out one shared instance.
 */
#include "data/cache/disk_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kivo::data::cache {

int DiskFiles::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int DiskFiles::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
}

int DiskFiles::close(int fd) { return ::close(fd); }

int DiskFiles::fstat(int fd, struct stat* status) { return ::fstat(fd, status); }

int DiskFiles::unlinkat(int dir_fd, const char* name, int flags) {
  return ::unlinkat(dir_fd, name, flags);
}

ssize_t DiskFiles::preadv(int fd, const iovec* iov, int count, off_t offset) {
  return ::preadv(fd, iov, count, offset);
}

ssize_t DiskFiles::pwritev(int fd, const iovec* iov, int count, off_t offset) {
  return ::pwritev(fd, iov, count, offset);
}

int DiskFiles::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int DiskFiles::flock(int fd, int operation) { return ::flock(fd, operation); }

std::shared_ptr<DiskFiles> DiskFiles::system() {
  // A function-local static is built once, with thread-safe initialisation, and every caller gets
  // a shared pointer to that same object.
  static const std::shared_ptr<DiskFiles> files = std::make_shared<DiskFiles>();
  return files;
}

}  // namespace kivo::data::cache
