#pragma once
// Directories this system writes its files in, opened so that nobody else can steer where those
// files go: the configured directory must be this user's own and closed to other users' writes,
// and each directory made inside it is opened without following a symbolic link, checked to be
// this user's own; one made here is private (0700), one that was there keeps its mode.
//
// A failure is a refusal (the place exists but is not one to trust: "not owned by this user",
// "writable by other users", "a symbolic link") or a system error (it could not be made or
// opened, or a file that is not a directory stands there); the caller decides whether to go on
// without the directory, elsewhere, or not at all.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "support/result.h"

namespace kivo::data::cache {

// An open descriptor, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct DirError {
  std::string refusal;     // set for a refusal
  std::error_code system;  // set otherwise
  bool refused() const { return !refusal.empty(); }
  std::string text() const { return refused() ? refusal : system.message(); }
};

// Opens the configured directory `dir` (a link the configuration names is followed: the path is
// the user's word) and checks that it is this user's and that other users cannot write in it.
support::Result<OwnedFd, DirError> open_trusted_dir(const std::filesystem::path& dir);

struct OwnSubdir {
  OwnedFd fd;
  bool made = false;  // made by this call; otherwise it was there, and may hold anyone's files
};

// Opens `name` inside `parent_fd`, making it with 0700 when missing, never through a symbolic
// link; it must be a directory of this user's. Only a directory made here is set to 0700: one
// that was there may be the user's own, and its mode is theirs.
support::Result<OwnSubdir, DirError> open_own_subdir(int parent_fd, const std::string& name);

// Whether `dir` is the top of the tree ("/", whose parent is itself): making the cache's
// directories there would scatter them over the root of the system. A mounted volume's top is not
// refused: a volume mounted for the cache is what the setting is for. False when either cannot be
// read (a path that does not exist yet is no root).
bool is_file_system_root(const std::filesystem::path& dir);

}  // namespace kivo::data::cache
