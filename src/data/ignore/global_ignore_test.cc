/*
 * Tests where the global ignore text comes from: the candidate list built from HOME or the
 * password database, the choice of ".kivoignore" beside the first candidate whose status can be
 * read, and the fallback to DEFAULT_KIVOIGNORE when that file is missing, is not a regular file or
 * is not UTF-8. HOME is changed only through ScopedHome, which restores it at the end of the
 * scope. The environment is shared by the whole process, so these tests should not run
 * concurrently with code that reads HOME. Each test keeps its files in its own TempDir.
 */
#include "data/ignore/global_ignore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "data/ignore/ignore_rules.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::data {
namespace {

namespace fs = std::filesystem;

using TempDir = support::TempDirForTests;

// Sets HOME (or unsets it) for the scope.
class ScopedHome {
 public:
  // The old value is copied before setenv can replace the string getenv returned; a null value
  // unsets HOME, so tests can stage both an empty and a missing HOME.
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Puts the old value back, or unsets HOME again when it was unset before.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was unset, which differs from HOME set to "".
  std::optional<std::string> old_;
};

// Creates missing parent directories and writes in binary mode, so bytes that are not UTF-8 reach
// the file unchanged; the stream is a temporary, so it is closed at the end of the statement,
// before the code under test reads the file.
void write_rules_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The expected fallback home, looked up without HOME; empty when the entry or its directory is
// missing, in which case no home candidate is expected.
std::string password_home() {
  passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(ConfigFileCandidates, HomeThenEtc) {
  ScopedHome home("/home/someone");
  EXPECT_EQ(
      config_file_candidates(),
      (std::vector<fs::path>{"/home/someone/.config/kivo/config.toml", "/etc/kivo/config.toml"}));
}

// Both an empty and an unset HOME must fall back; when the database gives no directory, the list
// holds only the /etc path.
TEST(ConfigFileCandidates, EmptyOrMissingHomeFallsBackToThePasswordDatabase) {
  const std::string from_db = password_home();
  std::vector<fs::path> expected;
  if (!from_db.empty()) expected.push_back(fs::path(from_db) / ".config/kivo/config.toml");
  expected.emplace_back("/etc/kivo/config.toml");
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedHome home(value);
    EXPECT_EQ(config_file_candidates(), expected);
  }
}

TEST(GlobalIgnoreFilePath, FirstExistingCandidateSelectsTheDirectory) {
  TempDir tmp;
  const fs::path home_config = tmp.path() / "home/.config/kivo/config.toml";
  const fs::path etc_config = tmp.path() / "etc/kivo/config.toml";
  const fs::path candidates[] = {home_config, etc_config};

  // Neither candidate exists yet, so there is no path; then the second appears and wins; then the
  // first appears as a directory and wins because it comes first.
  EXPECT_EQ(global_ignore_file_path(candidates), std::nullopt);

  write_rules_file(etc_config, "");
  EXPECT_EQ(global_ignore_file_path(candidates), etc_config.parent_path() / ".kivoignore");

  // Any kind of file counts; the configuration file is never read.
  fs::create_directories(home_config);
  EXPECT_EQ(global_ignore_file_path(candidates), home_config.parent_path() / ".kivoignore");
}

// A candidate is passed over for holding a NUL byte, which is checked before stat is called, or
// for failing stat, as a link to nothing does because stat follows links.
TEST(GlobalIgnoreFilePath, PassesOverUnreadableCandidates) {
  TempDir tmp;
  const fs::path dangling = tmp.path() / "a/config.toml";
  fs::create_directories(dangling.parent_path());
  fs::create_symlink(tmp.path() / "nowhere", dangling);
  // Building the string with an explicit length keeps the NUL; the literal alone would end there.
  const fs::path with_nul = fs::path(std::string("/tmp\0/x", 7));
  const fs::path real = tmp.path() / "b/config.toml";
  write_rules_file(real, "");
  const fs::path candidates[] = {with_nul, dangling, real};
  EXPECT_EQ(global_ignore_file_path(candidates), real.parent_path() / ".kivoignore");
}

// With HOME pointing at the temp directory, the home candidate exists, so its directory is chosen
// and the /etc candidate is not considered.
TEST(GlobalIgnoreFilePath, FindsTheHomeConfigurationThroughHome) {
  TempDir tmp;
  write_rules_file(tmp.path() / ".config/kivo/config.toml", "");
  ScopedHome home(tmp.path().c_str());
  EXPECT_EQ(global_ignore_file_path(), tmp.path() / ".config/kivo/.kivoignore");
}

TEST(ReadGlobalIgnoreText, DefaultUnlessTheFileReadsAsUtf8) {
  TempDir tmp;
  const fs::path file = tmp.path() / ".kivoignore";
  auto is_default = [](const GlobalIgnoreText& t) {
    return t.text == DEFAULT_KIVOIGNORE && !t.from_disk;
  };
  EXPECT_TRUE(is_default(read_global_ignore_text(std::nullopt)));
  EXPECT_TRUE(is_default(read_global_ignore_text(file)));  // missing
  // A directory can be opened read-only, so it is the regular-file check that sends this case to
  // the defaults.
  fs::create_directory(file);
  EXPECT_TRUE(is_default(read_global_ignore_text(file)));  // a directory
  fs::remove(file);

  // None of these byte strings is valid UTF-8, so each one falls back to the defaults.
  for (std::string_view bad : {"a\xff\n", "\xc0\xaf", "\xed\xa0\x80", "ok\xe2\x82"}) {
    write_rules_file(file, bad);
    EXPECT_TRUE(is_default(read_global_ignore_text(file))) << bad;
  }
  // An empty file is accepted: the text is empty and from_disk is true, so it does not fall back
  // to the defaults.
  for (std::string_view good : {"", "*.tmp\n", "caf\xc3\xa9\n\xf0\x9f\x98\x80\n"}) {
    write_rules_file(file, good);
    GlobalIgnoreText t = read_global_ignore_text(file);
    EXPECT_EQ(t.text, good);
    EXPECT_TRUE(t.from_disk);
  }
}

// The writer opens the FIFO read-write so its open does not block, and puts a rule in it; a plain
// reader would take "*.x" and then wait about 200 ms for the closer thread. The reader opens
// without waiting and refuses a non-regular file, so it returns the defaults at once. The thread
// is joined before the checks so it never outlives the test.
TEST(ReadGlobalIgnoreText, AFifoIsNotReadAndDoesNotBlock) {
  TempDir tmp;
  const fs::path file = tmp.path() / ".kivoignore";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A writer that holds the FIFO open for a while: a reader of the FIFO would take its rules and
  // wait for it to close.
  const int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "*.x\n", 4), 4);
  std::thread closer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(writer);
  });
  GlobalIgnoreText t = read_global_ignore_text(file);
  closer.join();
  EXPECT_EQ(t.text, DEFAULT_KIVOIGNORE);
  EXPECT_FALSE(t.from_disk);
}

// The home configuration exists, so the missing ".kivoignore" beside it is chosen; a missing file
// gives the defaults and not the next candidate's rules, so the "*" rule under /etc is never read.
TEST(ReadGlobalIgnoreText, HomeConfigWithoutKivoignoreMeansDefaultsEvenIfEtcHasOne) {
  TempDir tmp;
  const fs::path home_config = tmp.path() / "home/.config/kivo/config.toml";
  const fs::path etc_config = tmp.path() / "etc/kivo/config.toml";
  write_rules_file(home_config, "");
  write_rules_file(etc_config, "");
  write_rules_file(etc_config.parent_path() / ".kivoignore", "*\n");
  const fs::path candidates[] = {home_config, etc_config};
  GlobalIgnoreText t = read_global_ignore_text(global_ignore_file_path(candidates));
  EXPECT_EQ(t.text, DEFAULT_KIVOIGNORE);
  EXPECT_FALSE(t.from_disk);
}

}  // namespace
}  // namespace kivo::data
