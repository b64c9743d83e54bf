#pragma once
// Where the global ".kivoignore" lives and what text the global rules come from. The presence of
// a configuration file only selects the directory; the configuration file itself is never read.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::data {

// "config.toml" in ".config/kivo" under the home directory (when one is known), then
// "/etc/kivo/config.toml". The home directory is HOME when set and not empty, else the one of the
// process user's password-database entry.
std::vector<std::filesystem::path> config_file_candidates();

// ".kivoignore" beside the first candidate whose status can be read (following links, whatever
// kind of file it is); none when no candidate exists. Whether that ".kivoignore" exists is left to
// the reader.
std::optional<std::filesystem::path> global_ignore_file_path();
std::optional<std::filesystem::path> global_ignore_file_path(
    std::span<const std::filesystem::path> candidates);

struct GlobalIgnoreText {
  std::string text;
  bool from_disk = false;
};

// The global rule text: the file at `path` when it reads as UTF-8 text, else DEFAULT_KIVOIGNORE
// (no path, a missing or unreadable file, or bytes that are not UTF-8), silently either way.
GlobalIgnoreText read_global_ignore_text(const std::optional<std::filesystem::path>& path);

}  // namespace kivo::data
