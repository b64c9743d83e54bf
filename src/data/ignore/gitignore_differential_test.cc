// Our decisions against `git check-ignore` on the same rule files and paths.
//
// The two orders of decision agree when no "!" rule re-includes a parent of a tested path, and no
// "!" rule re-includes a tested path that has an excluded parent. Where they differ (a re-included
// path below an excluded directory; a re-included directory shielding its files from shallower
// rules), the case table of ignore_rules_test.cc pins our order.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data/ignore/dir_matchers_for_test.h"
#include "data/ignore/ignore_rules.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::data {
namespace {

namespace fs = std::filesystem;

struct Scenario {
  std::string global;                       // the excludes file, our global rules
  std::map<std::string, std::string> dirs;  // directory -> its .gitignore
  std::vector<std::string> files;           // every parent is a directory
};

struct Node {
  std::string path;
  bool is_dir;
};

// Every file of the scenario and every directory above one, parents first.
std::vector<Node> nodes_of(const Scenario& s) {
  std::set<std::string> dirs;
  for (const std::string& f : s.files) {
    for (std::size_t slash = f.find('/'); slash != std::string::npos;
         slash = f.find('/', slash + 1)) {
      dirs.insert(f.substr(0, slash));
    }
  }
  std::vector<Node> nodes;
  for (const std::string& d : dirs) nodes.push_back({d, true});
  for (const std::string& f : s.files) nodes.push_back({f, false});
  return nodes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A scratch work tree; git runs with no user or system configuration.
class GitTree {
 public:
  GitTree()
      : git_("cd '" + root_.string() +
             "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=/nonexistent git") {}

  bool init() { return run_shell(git_ + " init -q work") == 0; }

  // git's verdict (ignored or not) for every node of the scenario.
  std::map<std::string, bool> check(const Scenario& s) {
    const fs::path work = root_ / "work";
    for (const auto& entry : fs::directory_iterator(work)) {
      if (entry.path().filename() != ".git") fs::remove_all(entry.path());
    }
    write_file(root_ / "excludes", s.global);
    for (const auto& [dir, text] : s.dirs) write_file(work / dir / ".gitignore", text);
    for (const std::string& f : s.files) write_file(work / f, "");
    std::string input;
    for (const Node& n : nodes_of(s)) input += n.path + '\0';
    write_file(root_ / "paths", input);

    std::map<std::string, bool> verdicts;
    const int rc =
        run_shell(git_ + " -C work -c core.excludesFile='" + (root_ / "excludes").string() +
                  "' check-ignore --no-index -v -n -z --stdin < '" + (root_ / "paths").string() +
                  "' > '" + (root_ / "out").string() + "'");
    EXPECT_TRUE(rc == 0 || rc == 1) << "git check-ignore exited with " << rc;
    // Records of four NUL-terminated fields: source, line number, pattern, path.
    std::vector<std::string> fields;
    const std::string out = read_file(root_ / "out");
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find('\0', at);
      fields.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(fields.size() % 4, 0u);
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
      const std::string& pattern = fields[i + 2];
      verdicts[fields[i + 3]] = !pattern.empty() && pattern[0] != '!';
    }
    return verdicts;
  }

 private:
  support::TempDirForTests dir_;
  const fs::path& root_ = dir_.path();
  std::string git_;
};

// The matchers of one rule set's "!" rules with the "!" removed: whether some re-including rule
// matches a path at its own level.
class Reincludes {
 public:
  void add(const std::string& dir, std::string_view text) {
    GitignoreBuilder builder("/");
    for (std::string_view line : split_rule_lines(text)) {
      if (line.starts_with('!')) (void)builder.add_line(line.substr(1));
    }
    sets_.emplace_back(dir, std::move(builder).build());
  }
  // `dir` "" with `global` for the excludes file.
  bool any(std::string_view path, bool is_dir) const {
    for (const auto& [dir, m] : sets_) {
      if (!dir.empty() &&
          !(path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/')) {
        continue;
      }
      std::string_view rel = dir.empty() ? path : path.substr(dir.size() + 1);
      if (m.matched(rel, is_dir) != IgnoreMatch::None) return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<std::string, GitignoreMatcher>> sets_;
};

// Compares every node whose decision both orders agree on; returns how many were compared.
int compare_with_git(GitTree& git, const Scenario& s) {
  std::map<std::string, bool> git_ignored = git.check(s);
  DirMatchersForTest ours;
  Reincludes reincludes;
  GitignoreBuilder global_builder("/kivo/");
  add_ignore_rules(global_builder, s.global, "test");
  const GitignoreMatcher global = std::move(global_builder).build();
  reincludes.add("", s.global);
  for (const auto& [dir, text] : s.dirs) {
    ours.add(dir, text);
    reincludes.add(dir, text);
  }

  int compared = 0;
  for (const Node& n : nodes_of(s)) {
    bool parent_reincluded = false, parent_excluded = false;
    for (std::size_t slash = n.path.find('/'); slash != std::string::npos;
         slash = n.path.find('/', slash + 1)) {
      const std::string parent = n.path.substr(0, slash);
      parent_reincluded |= reincludes.any(parent, true);
      parent_excluded |= git_ignored[parent];
    }
    if (parent_reincluded || (parent_excluded && reincludes.any(n.path, n.is_dir))) continue;
    if (!git_ignored.contains(n.path)) {
      ADD_FAILURE() << "git gave no verdict for " << n.path;
      continue;
    }
    EXPECT_EQ(ours.ignored(&global, n.path, n.is_dir), git_ignored[n.path])
        << (n.is_dir ? "directory " : "file ") << n.path << "\nglobal:\n"
        << s.global << [&] {
             std::string dirs;
             for (const auto& [d, t] : s.dirs) dirs += "\n" + d + "/.gitignore:\n" + t;
             return dirs;
           }();
    ++compared;
  }
  return compared;
}

class GitDifferential : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(git_.init()) << "git must be installed"; }
  GitTree git_;
};

TEST_F(GitDifferential, HandWrittenRuleFiles) {
  const Scenario kScenarios[] = {
      {"*.o\nbuild/\n/top.txt\n",
       {{"", "!keep.o\n*.log\n"}, {"src", "gen/\n/local.txt\n!debug.log\n"}},
       {"a.o", "keep.o", "src/keep.o", "build/x.c", "src/build/y.c", "top.txt", "src/top.txt",
        "x.log", "src/debug.log", "src/sub/debug.log", "src/gen/g.c", "src/local.txt",
        "src/sub/local.txt"}},
      {"**/cache\ndocs/**/*.tmp\nlib/**\n",
       {{"", "a/**/z\n\\#x\n\\!y\nsp\\ \nf[]]\n"}},
       {"cache", "p/q/cache/f", "docs/a.tmp", "docs/b/c/d.tmp", "docs/e.txt", "lib/m/n.js", "libx",
        "a/z", "a/b/c/z", "az", "#x", "!y", "sp ", "f]", "f"}},
      {"[a-c]*.txt\n[!x]?.md\n*.[ch]\nweird[[:digit:]]\nr[z-a]\nn[!z-a]\n",
       {{"d", "*\n!*.keep\n"}},
       {"apple.txt", "dog.txt", "ab.md", "xb.md", "main.c", "main.h", "main.cc", "weird7", "weirdx",
        "rz", "ra", "na", "nz", "d/f.keep", "d/g", "d/e/h.keep"}},
      // A "**" right after the rule's leading plain bytes spans directories, in git as here.
      {"a**/b\nq/r**\nc?**/d\n",
       {{"m", "n**/o\n"}},
       {"ab", "a/b", "a/x/b", "a/x/y/b", "ax/y/b", "xa/b", "q/r", "q/rs/t", "cx/d", "cx/y/d",
        "m/no", "m/n/p/o", "m/n/o", "o"}},
      {"*.bak\n",
       {{"", "/only-top\nmid/leaf/\n"}, {"x/y", "!*.bak\nz\n"}},
       {"only-top", "x/only-top", "mid/leaf/f", "q/mid/leaf/f", "x/y/a.bak", "x/y/w/b.bak",
        "x/c.bak", "x/y/z", "x/y/v/z/f"}},
  };
  int compared = 0;
  for (const Scenario& s : kScenarios) compared += compare_with_git(git_, s);
  EXPECT_GT(compared, 80);
}

// Random rule files over a small alphabet, so that rules and paths collide often.
class ScenarioGenerator {
 public:
  explicit ScenarioGenerator(std::uint32_t seed) : rng_(seed) {}

  Scenario next() {
    Scenario s;
    std::set<std::string> files, dirs;
    for (int i = 0, n = 6 + pick(8); i < n; ++i) {
      std::string path;
      bool clash = false;
      for (int depth = 1 + pick(4), d = 0; d < depth; ++d) {
        if (!path.empty()) {
          clash |= files.contains(path);
          path += '/';
        }
        path += kNames[pick(std::size(kNames))];
      }
      if (clash || dirs.contains(path) || files.contains(path)) continue;
      files.insert(path);
      for (std::size_t k = path.find('/'); k != std::string::npos; k = path.find('/', k + 1)) {
        dirs.insert(path.substr(0, k));
      }
    }
    s.files.assign(files.begin(), files.end());
    s.global = rules(pick(4));
    s.dirs[""] = rules(1 + pick(4));
    std::vector<std::string> dir_list(dirs.begin(), dirs.end());
    for (int i = 0; i < 2 && !dir_list.empty(); ++i) {
      s.dirs[dir_list[pick(dir_list.size())]] = rules(1 + pick(3));
    }
    return s;
  }

 private:
  static constexpr std::string_view kNames[] = {"a",     "b",  "ab",  "x.txt",
                                                "y.log", ".h", "c.d", "ba"};
  static constexpr std::string_view kSegments[] = {
      "a",      "b",  "ab",    "x.txt",        "y.log", ".h",    "c.d", "ba",
      "*",      "?",  "a*",    "*.txt",        "[ab]",  "[!a]*", "**",  "*b",
      "[a-c]?", ".*", "*.l?g", "[[:alpha:]]*", "a**",   "b**"};

  std::size_t pick(std::size_t n) { return rng_() % n; }

  std::string rules(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string rule;
      if (pick(4) == 0) rule += '!';
      if (pick(4) == 0) rule += '/';
      for (int seg = 0, n = 1 + (pick(10) < 3) + (pick(10) < 1); seg < n; ++seg) {
        if (seg > 0) rule += '/';
        rule += kSegments[pick(std::size(kSegments))];
      }
      if (pick(4) == 0) rule += '/';
      text += rule + "\n";
    }
    return text;
  }

  std::mt19937 rng_;
};

TEST_F(GitDifferential, RandomRuleFiles) {
  ScenarioGenerator generator(20240611);
  int compared = 0;
  for (int round = 0; round < 100; ++round) {
    compared += compare_with_git(git_, generator.next());
    if (HasFailure()) break;
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace kivo::data
