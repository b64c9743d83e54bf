#pragma once
// Seeding repositories into the store: from a directory on disk, or from the JSON fixture format
// for states that a directory cannot express (several changes, conflicts, more bookmarks).
//
// Fixture format:
//   {"orgs": {"acme": {"api_key": "k"}},
//    "repos": [{"org": "acme", "name": "demo", "default_bookmark": "main", "tags": {"t": "v"},
//               "changes": [{"label": "base", "message": "first",
//                            "files": {"a.txt": "text", "run.sh": {"content": "..", "executable":
//                            true},
//                                      "link": {"symlink": "a.txt"}},
//                            "dirs": ["empty/dir"]},
//                           {"label": "work", "parent": "base", "delete": ["a.txt"],
//                            "conflicts": {"c.txt": {"adds": ["ours", "theirs"], "removes":
//                            ["base"]}}}],
//               "bookmarks": {"main": "base", "topic": "work"}}]}
// A change starts from its parent's files, then applies its own "files", "dirs" and "delete". A
// conflicted path holds the first added content in the tree. Without "bookmarks", the default
// bookmark points at the last change.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace kivo::fake {

struct SeededRepo {
  std::string org;
  std::string name;
  std::string id;
  ChangeState head;                            // the change the default bookmark points at
  std::map<std::string, ChangeState> changes;  // by fixture label
};

// The directory's files, executable bits and symlinks become the repository's first commit, in a
// change that the default bookmark points at. The organisation must exist.
Res<SeededRepo> seed_from_directory(Store& store, const std::string& org, const std::string& repo,
                                    const std::filesystem::path& dir,
                                    const std::string& default_bookmark = "main");

// Organisations the fixture uses but does not list are made with `default_api_key`.
Res<std::vector<SeededRepo>> seed_from_fixture(Store& store, std::string_view fixture_json,
                                               const std::string& default_api_key);
Res<std::vector<SeededRepo>> seed_from_fixture_file(Store& store, const std::filesystem::path& file,
                                                    const std::string& default_api_key);

}  // namespace kivo::fake
