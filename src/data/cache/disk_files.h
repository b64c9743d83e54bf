#pragma once
// The file calls of the disk tier, behind one small interface so that tests can make any of them
// fail (EIO, ENOSPC, short transfers) or count what they move, without interposing libc.
//
// Each call has the system call's contract: the result, and errno set on failure. The default
// implementation is the system's; a test derives from it and overrides the calls it disturbs.
// Implementations must be safe to call from any thread at once.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <memory>

namespace kivo::data::cache {

class DiskFiles {
 public:
  virtual ~DiskFiles() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual int openat(int dir_fd, const char* name, int flags, mode_t mode);
  virtual int close(int fd);
  virtual int fstat(int fd, struct stat* status);
  virtual int unlinkat(int dir_fd, const char* name, int flags);
  virtual ssize_t preadv(int fd, const iovec* iov, int count, off_t offset);
  virtual ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset);
  virtual int ftruncate(int fd, off_t length);
  virtual int flock(int fd, int operation);

  // The system's calls; shared by every store that is given no other.
  static std::shared_ptr<DiskFiles> system();
};

}  // namespace kivo::data::cache
