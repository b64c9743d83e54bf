/*
 * Fills a Store with repositories, either from a directory on disk, committed as one parentless
 * change, or from a JSON fixture of organisations, repositories, labelled changes, conflicts and
 * bookmarks. Fixture changes are replayed in order: each starts from a copy of its parent's tree,
 * then applies deletes, files, empty directories and conflicts, builds a tree and commits, so a
 * parent must come before every change naming it. Bookmarks are resolved to commits only after all
 * changes of a repository exist. JSON errors become kInvalidArgument failures, and any failure
 * stops the seeding with what was already created left in the store.
 */
#include "seed.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace kivo::fake {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A member of a JSON object, or null (which iterates as empty) when it is absent. Returning a
// reference avoids the temporaries of json::value(), which g++ 12 warns about.
const json& member_or_null(const json& object, const char* key) {
  // A function-local static, so the returned reference stays valid after the call.
  static const json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

Res<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Code::kInvalidArgument, "cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The files, links and empty directories of a fixture change, by path.
struct FixtureTree {
  // Keyed by path, so a later entry replaces an earlier one and the files come out sorted for
  // build_tree.
  std::map<std::string, SeedFile> files;
  std::set<std::string> dirs;
};

// The appended slash keeps sibling names apart: "sub" matches "sub" and "sub/x" but not "subway".
bool at_or_below(const std::string& path, const std::string& top) {
  return path == top || path.rfind(top + "/", 0) == 0;
}

// A string is plain file content; an object with "symlink" is a link to that target; any other
// object reads "content" and "executable", defaulting to "" and false. Other JSON types are
// refused.
Res<SeedFile> fixture_file(const std::string& path, const json& value) {
  if (value.is_string()) return SeedFile{path, value.get<std::string>(), kModeFile};
  if (!value.is_object()) return fail(Code::kInvalidArgument, "fixture: bad entry for " + path);
  if (value.contains("symlink")) {
    return SeedFile{path, value.at("symlink").get<std::string>(), kModeLink};
  }
  return SeedFile{path, value.value("content", ""),
                  value.value("executable", false) ? kModeExec : kModeFile};
}

Res<SeededRepo> seed_fixture_repo(Store& store, const json& spec, const std::string& default_key) {
  SeededRepo out;
  out.org = spec.at("org").get<std::string>();
  out.name = spec.at("name").get<std::string>();
  std::string bookmark = spec.value("default_bookmark", "main");
  // A missing organisation gets the default key; an existing one keeps its own.
  if (!store.has_org(out.org)) store.add_org(out.org, default_key);
  out.id = KIVO_TRY(store.create_repo(out.org, out.name, bookmark,
                                      spec.value("tags", std::map<std::string, std::string>{})));
  std::map<std::string, FixtureTree> trees;
  std::string last;
  const json& changes = member_or_null(spec, "changes");
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const json& c = changes[i];
    // An unlabelled change is named by its index, e.g. the third change becomes "2".
    std::string label = c.value("label", fmt::format("{}", i));
    FixtureTree tree;
    std::vector<Oid> parents;
    // The parent must be an earlier label; its tree is copied, so the child's edits never alter
    // the tree kept for the parent.
    if (c.contains("parent")) {
      std::string parent = c.at("parent").get<std::string>();
      if (!out.changes.count(parent)) {
        return fail(Code::kInvalidArgument, "fixture: unknown parent " + parent);
      }
      tree = trees.at(parent);
      parents.push_back(out.changes.at(parent).commit.oid);
    }
    // Deletes run before files, so one change can remove a directory and add a file below it
    // again.
    for (const auto& path : member_or_null(c, "delete")) {
      std::string p = path.get<std::string>();
      std::erase_if(tree.files, [&](const auto& kv) { return at_or_below(kv.first, p); });
      std::erase_if(tree.dirs, [&](const std::string& d) { return at_or_below(d, p); });
    }
    for (const auto& [path, value] : member_or_null(c, "files").items()) {
      tree.files[path] = KIVO_TRY(fixture_file(path, value));
    }
    for (const auto& dir : member_or_null(c, "dirs")) tree.dirs.insert(dir.get<std::string>());
    Conflicts conflicts;
    for (const auto& [path, terms] : member_or_null(c, "conflicts").items()) {
      ConflictTerms& t = conflicts[path];
      for (const auto& a : member_or_null(terms, "adds")) {
        t.adds.push_back(KIVO_TRY(store.put_blob(out.id, a.get<std::string>())));
      }
      for (const auto& r : member_or_null(terms, "removes")) {
        t.removes.push_back(KIVO_TRY(store.put_blob(out.id, r.get<std::string>())));
      }
      // A conflicted path with no file gets a placeholder holding the first added content, or
      // empty content when there are no adds.
      if (!tree.files.count(path)) {
        std::string first = member_or_null(terms, "adds").empty()
                                ? std::string()
                                : terms.at("adds")[0].get<std::string>();
        tree.files[path] = SeedFile{path, first, kModeFile};
      }
    }
    std::vector<SeedFile> files;
    for (const auto& [path, f] : tree.files) files.push_back(f);
    Oid root = KIVO_TRY(store.build_tree(out.id, files, {tree.dirs.begin(), tree.dirs.end()}));
    // A repeated label replaces the earlier change in both maps, so later parents and bookmarks
    // name the newest one.
    out.changes[label] =
        KIVO_TRY(store.commit_change(out.id, parents, root, c.value("message", ""), conflicts));
    trees[label] = std::move(tree);
    last = label;
  }
  std::map<std::string, std::string> bookmarks =
      spec.value("bookmarks", std::map<std::string, std::string>{});
  // Without explicit bookmarks the default bookmark goes to the last change; with no changes no
  // bookmark is set.
  if (bookmarks.empty() && !last.empty()) bookmarks[bookmark] = last;
  for (const auto& [name, label] : bookmarks) {
    auto it = out.changes.find(label);
    if (it == out.changes.end())
      return fail(Code::kInvalidArgument, "fixture: unknown change " + label);
    KIVO_TRY(store.force_bookmark(out.id, name, it->second.commit.oid));
  }
  auto head = bookmarks.find(bookmark);
  // out.head is set only when the default bookmark is among the bookmarks; otherwise it keeps its
  // default value.
  if (head != bookmarks.end()) out.head = out.changes.at(head->second);
  return out;
}

}  // namespace

Res<SeededRepo> seed_from_directory(Store& store, const std::string& org, const std::string& repo,
                                    const fs::path& dir, const std::string& default_bookmark) {
  if (!store.has_org(org)) return fail(Code::kNotFound, "organisation not found: " + org);
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return fail(Code::kInvalidArgument, "not a directory: " + dir.string());
  std::vector<SeedFile> files;
  std::vector<std::string> empty_dirs;
  // Any error stored in ec ends the walk, and the check after the loop turns it into a failure.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // symlink_status records links themselves instead of following them.
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      // A link's target becomes its content; an error reading it sets ec, which ends the walk and
      // fails the call.
      files.push_back({rel, fs::read_symlink(it->path(), ec).string(), kModeLink});
    } else if (fs::is_directory(st)) {
      // Only empty directories are kept, since the others appear through their files.
      if (fs::is_empty(it->path(), ec)) empty_dirs.push_back(rel);
    } else if (fs::is_regular_file(st)) {
      // Any one of the three execute bits marks the file executable.
      bool exec = (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                       fs::perms::others_exec)) != fs::perms::none;
      files.push_back({rel, KIVO_TRY(read_whole(it->path())), exec ? kModeExec : kModeFile});
    } else {
      // Anything other than a link, a directory or a regular file, such as a socket or FIFO, is
      // refused.
      return fail(Code::kInvalidArgument, "unsupported file type: " + it->path().string());
    }
  }
  if (ec)
    return fail(Code::kInvalidArgument, fmt::format("reading {}: {}", dir.string(), ec.message()));
  // The repository is created only after the whole walk succeeded, so a directory that cannot be
  // read leaves the store as it was.
  SeededRepo out{org, repo, KIVO_TRY(store.create_repo(org, repo, default_bookmark)), {}, {}};
  Oid tree = KIVO_TRY(store.build_tree(out.id, files, empty_dirs));
  out.head = KIVO_TRY(store.commit_change(out.id, {}, tree, "Initial commit"));
  out.changes["initial"] = out.head;
  KIVO_TRY(store.force_bookmark(out.id, default_bookmark, out.head.commit.oid));
  return out;
}

Res<std::vector<SeededRepo>> seed_from_fixture(Store& store, std::string_view fixture_json,
                                               const std::string& default_api_key) {
  try {
    // parse throws on malformed text, and at() and get() throw on missing members or wrong types;
    // the catch below turns all of these into kInvalidArgument.
    json doc = json::parse(fixture_json);
    for (const auto& [name, org] : member_or_null(doc, "orgs").items()) {
      // Each organisation uses its own "api_key" or else the default key.
      store.add_org(name, org.value("api_key", default_api_key));
    }
    std::vector<SeededRepo> out;
    for (const json& repo : member_or_null(doc, "repos")) {
      out.push_back(KIVO_TRY(seed_fixture_repo(store, repo, default_api_key)));
    }
    return out;
  } catch (const json::exception& e) {
    return fail(Code::kInvalidArgument, fmt::format("fixture: {}", e.what()));
  }
}

Res<std::vector<SeededRepo>> seed_from_fixture_file(Store& store, const fs::path& file,
                                                    const std::string& default_api_key) {
  std::string text = KIVO_TRY(read_whole(file));
  return seed_from_fixture(store, text, default_api_key);
}

}  // namespace kivo::fake
