#include "data/ignore/global_ignore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "data/ignore/ignore_rules.h"
#include "support/text.h"

namespace kivo::data {

namespace {

// HOME when set and not empty, else the password-database entry's directory; empty when neither
// gives one.
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

// The whole file; none when it cannot be opened or read, or is not a regular file. A FIFO or a
// device there would block the reader (the data layer's constructor) or never end, so the file
// is opened without waiting and only a regular file is read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::filesystem::path> config_file_candidates() {
  std::vector<std::filesystem::path> candidates;
  if (std::string home = home_directory(); !home.empty()) {
    candidates.push_back(std::filesystem::path(home) / ".config" / "kivo" / "config.toml");
  }
  candidates.emplace_back("/etc/kivo/config.toml");
  return candidates;
}

std::optional<std::filesystem::path> global_ignore_file_path(
    std::span<const std::filesystem::path> candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    const std::string& native = candidate.native();
    if (native.find('\0') != std::string::npos) continue;
    struct stat status {};
    if (::stat(native.c_str(), &status) != 0) continue;
    return candidate.parent_path() / ".kivoignore";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> global_ignore_file_path() {
  return global_ignore_file_path(config_file_candidates());
}

GlobalIgnoreText read_global_ignore_text(const std::optional<std::filesystem::path>& path) {
  if (path) {
    std::optional<std::string> text = read_file(*path);
    if (text && support::is_utf8(*text)) return {std::move(*text), true};
  }
  return {std::string(DEFAULT_KIVOIGNORE), false};
}

}  // namespace kivo::data
