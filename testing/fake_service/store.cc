/*
 * An in-memory store of version-control repositories for the fake service: organisations with API
 * keys own repositories, and each repository keeps content-addressed blobs, trees and commits,
 * plus changes and bookmark refs. `mu_` guards the organisation and repository maps, and each Repo
 * has its own shared_mutex for its objects. Every add_org or create_repo publishes a fresh
 * immutable Index through an atomic pointer, so authorize_repo and find_repo find a repository
 * without taking `mu_`. File operations run on a working copy of a change's tree and conflicts,
 * and reach the change only when all succeed. snapshot_change then records a commit of that state,
 * and listings page with opaque tokens bound to the listing they came from.
 */
#include "store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>
#include <unordered_set>

namespace kivo::fake {

// Outside the anonymous namespace: Store::Repo holds one, and a type with linkage that
// holds a type without it draws a warning where this file is compiled inside another (the unity
// build).
struct OidHash {
  // The Oid's leading sizeof(size_t) bytes serve as the hash, which assumes an Oid holds at least
  // that many bytes; memcpy reads them whatever the Oid's alignment.
  std::size_t operator()(const Oid& oid) const {
    std::size_t h;
    std::memcpy(&h, oid.data(), sizeof h);
    return h;
  }
};

namespace {

// A function-local static, so the identity is built on first use; its time is left empty for
// signature_now to fill.
const Signature& service_identity() {
  static const Signature kIdentity{"Kivo Service", "service@kivo.invalid", {}};
  return kIdentity;
}

// Only whole seconds are kept and nanoseconds are zeroed: signature_text hashes just the seconds,
// so the stored signature matches what the commit id covers.
Signature signature_now() {
  Signature s = service_identity();
  s.time = {now().seconds, 0};
  return s;
}

// Always UTC with a literal Z, e.g. 0 gives "1970-01-01T00:00:00Z"; the 32-byte buffer holds the
// 20 characters of a four-digit year with room to spare.
std::string rfc3339(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Each byte takes the low 8 bits of one 64-bit draw; the generator is thread_local, so concurrent
// callers share no state and need no lock.
std::string random_hex(std::size_t bytes) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string raw(bytes, '\0');
  for (char& c : raw) c = static_cast<char>(rng());
  return to_hex(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

// Where an entry named `name` (a directory when `dir`) belongs in a tree sorted in git's order.
std::size_t git_position(const Tree& tree, std::string_view name, bool dir) {
  // Binary search that needs `tree` already sorted by git_compare; it returns the first entry not
  // ordered before (name, dir), which is also where a new entry would be inserted.
  return tree.partition_point(
      [&](const TreeEntry& e) { return git_compare(e.name, e.mode == kModeDir, name, dir) < 0; });
}

// The position of the first entry named `name` in a sorted tree, or its size. A name sorts
// either as a file or as a directory, so it is sought at both places.
std::size_t find_entry(const Tree& tree, std::string_view name) {
  // In git's order a directory compares as if its name ended in '/', so file "a" sorts before
  // "a.b" but directory "a" sorts after it ('/' is above '.'); both positions are tried before
  // concluding that the name is absent.
  for (bool dir : {false, true}) {
    const std::size_t at = git_position(tree, name, dir);
    if (at != tree.size() && tree[at].name == name) return at;
  }
  return tree.size();
}

// Splits on '/', e.g. "src/main.cc" gives {"src", "main.cc"}; a leading, trailing or doubled slash
// yields an empty part and is refused, as are "." and ".." parts and any NUL byte. The result is
// never empty.
Res<std::vector<std::string>> split_path(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty()) return fail(Code::kInvalidArgument, "empty path");
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // When no slash remains, `slash` is npos and substr takes the rest of the string.
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    // Paths are repository-relative and plain: nothing may climb out or alias another path.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
      return fail(Code::kInvalidArgument, fmt::format("invalid path: {:?}", path));
    }
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Refuses empty names, a leading or trailing '/', "//", any "..", and control characters (below
// 0x20 or DEL), so "topic/x" passes but "topic/../x" does not.
bool valid_bookmark(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find("//") != std::string::npos || name.find("..") != std::string::npos) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Page tokens are opaque to clients: a version byte, a fingerprint of the listing they belong to,
// then the position. A token from another listing is refused instead of silently misread.
std::uint32_t fingerprint(std::string_view scope) {
  // 32-bit FNV-1a over the scope text; it only has to tell listings apart, not resist collisions.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : scope) h = (h ^ c) * 16777619u;
  return h;
}

// Layout: byte 0x01, then the four fingerprint bytes in host byte order, then the position bytes,
// which may be an offset or a ref name.
std::string make_token(std::string_view scope, std::string_view position) {
  std::string token(1, '\x01');
  std::uint32_t fp = fingerprint(scope);
  token.append(reinterpret_cast<const char*>(&fp), sizeof fp);
  token.append(position);
  return token;
}

// Any token shorter than five bytes, with another version byte, or minted for a different scope is
// refused; what follows the fingerprint is returned unchecked, and may be empty.
Res<std::string> read_token(std::string_view token, std::string_view scope) {
  std::uint32_t fp = fingerprint(scope);
  if (token.size() < 5 || token[0] != '\x01' || std::memcmp(token.data() + 1, &fp, 4) != 0) {
    return fail(Code::kInvalidArgument, "invalid page token");
  }
  return std::string(token.substr(5));
}

// The offset's eight raw bytes in host byte order; read_offset copies them back the same way.
std::string offset_position(std::uint64_t offset) {
  return std::string(reinterpret_cast<const char*>(&offset), sizeof offset);
}

// An empty token means the first page; any other token must decode to exactly eight position
// bytes.
Res<std::uint64_t> read_offset(const PageArgs& page, std::string_view scope) {
  if (page.token.empty()) return std::uint64_t{0};
  std::string pos = KIVO_TRY(read_token(page.token, scope));
  if (pos.size() != 8) return fail(Code::kInvalidArgument, "invalid page token");
  std::uint64_t offset;
  std::memcpy(&offset, pos.data(), 8);
  return offset;
}

// One page of `all` starting at the token's offset.
template <class T>
Res<Page<T>> slice(std::vector<T> all, const PageArgs& page, std::uint32_t size,
                   std::string_view scope) {
  // An offset equal to the size is accepted and gives an empty page; a larger one is refused. E.g.
  // 25 items with size 10 give pages at offsets 0, 10 and 20, and only the first two carry a next
  // token.
  std::uint64_t offset = KIVO_TRY(read_offset(page, scope));
  if (offset > all.size()) return fail(Code::kInvalidArgument, "invalid page token");
  Page<T> out;
  std::size_t end = std::min<std::size_t>(all.size(), offset + size);
  out.items.assign(std::make_move_iterator(all.begin() + offset),
                   std::make_move_iterator(all.begin() + end));
  if (end < all.size()) out.next_token = make_token(scope, offset_position(end));
  return out;
}

// The path is written in hex so spaces or newlines in it cannot break the line; an empty id list
// is written as "-", keeping three fields on every line.
std::string conflict_line(const std::string& path, const ConflictTerms& terms) {
  auto ids = [](const std::vector<Oid>& v) {
    if (v.empty()) return std::string("-");
    std::string s;
    for (const Oid& o : v) s += (s.empty() ? "" : ",") + to_hex(o);
    return s;
  };
  const auto* p = reinterpret_cast<const std::uint8_t*>(path.data());
  return fmt::format("conflict {} {} {}\n", to_hex(p, path.size()), ids(terms.adds),
                     ids(terms.removes));
}

// The zone is always +0000 and only whole seconds appear, so signatures differing only in
// nanoseconds hash the same.
std::string signature_text(const Signature& s) {
  return fmt::format("{} <{}> {} +0000", s.name, s.email, s.time.seconds);
}

// Git's commit layout plus the change id and the conflicts, so that commits of different changes
// never share an id.
std::string commit_body(const Commit& c) {
  // Each conflict adds one line after the change id, and the message follows a blank line, as in
  // git; with the change id included, two changes with the same tree, parents, time and message
  // still get different commit ids.
  std::string body = fmt::format("tree {}\n", to_hex(c.tree));
  for (const Oid& p : c.parents) body += fmt::format("parent {}\n", to_hex(p));
  body += fmt::format("author {}\ncommitter {}\nchange-id {}\n", signature_text(c.author),
                      signature_text(c.committer), change_text(c.change_id));
  for (const auto& [path, terms] : c.conflicts) body += conflict_line(path, terms);
  body += "\n" + c.message;
  return body;
}

// Moves the conflicts at `from` or below it to `to`.
void move_conflicts(Conflicts& conflicts, const std::string& from, const std::string& to) {
  // E.g. moving "d" to "e" turns "d" into "e" and "d/x" into "e/x"; "dx" is left alone because the
  // prefix test uses "d/".
  Conflicts moved;
  for (auto it = conflicts.begin(); it != conflicts.end();) {
    const std::string& p = it->first;
    if (p == from || p.rfind(from + "/", 0) == 0) {
      moved.emplace(to + p.substr(from.size()), std::move(it->second));
      it = conflicts.erase(it);
    } else {
      ++it;
    }
  }
  // A conflict already recorded at the destination belonged to the content the move overwrote, so
  // it is dropped before the moved entries are merged in.
  conflicts.erase(to);
  conflicts.merge(moved);
}

void erase_conflicts_below(Conflicts& conflicts, const std::string& path) {
  // Same prefix rule as move_conflicts: "dir" and "dir/..." entries go, while "dir2" stays.
  std::erase_if(conflicts, [&](const auto& kv) {
    return kv.first == path || kv.first.rfind(path + "/", 0) == 0;
  });
}

}  // namespace

// Splits the time since the epoch into whole seconds and the leftover nanoseconds, which always
// fall in [0, 1e9).
Timestamp now() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs);
  return {secs.count(), static_cast<std::int32_t>(nanos.count())};
}

// The three canonical modes pass unchanged; other values above 16 bits are refused. The type bits
// then decide: 0120000 becomes a link, and a regular file or bare permission bits become
// executable when any execute bit is set. So 0755 gives kModeExec, 0644 gives kModeFile, and a
// directory type (040000) is refused.
std::optional<std::uint32_t> normalize_file_mode(std::uint32_t mode) {
  if (mode == kModeFile || mode == kModeExec || mode == kModeLink) return mode;
  if (mode > 0177777) return std::nullopt;
  switch (mode & 0170000) {
    case 0120000:
      return kModeLink;
    case 0100000:
    case 0:
      return (mode & 0111) ? kModeExec : kModeFile;
    default:
      return std::nullopt;
  }
}

// Any mode other than the directory and link modes is reported as a blob.
EntryKind kind_of_mode(std::uint32_t mode) {
  if (mode == kModeDir) return EntryKind::kTree;
  if (mode == kModeLink) return EntryKind::kSymlink;
  return EntryKind::kBlob;
}

// One repository's object database and working state; each Store method that touches it takes `mu`
// shared to read or unique to write.
struct Store::Repo {
  // Guards everything below; `info` never changes after creation.
  mutable std::shared_mutex mu;
  RepoInfo info;
  // Blob contents sit behind shared_ptr so get_blob can hand them out without copying, and they
  // stay valid after the lock is released.
  std::unordered_map<Oid, std::shared_ptr<const std::string>, OidHash> blobs;
  std::unordered_map<Oid, Tree, OidHash> trees;
  std::unordered_map<Oid, Commit, OidHash> commits;
  // Changes are addressed by their key, and their stored commit moves forward with each snapshot.
  std::map<ChangeKey, Change> changes;
  std::map<std::string, Ref> refs;
  // Counters for the whole repository: ops applied across all changes, bookmark update_seq values,
  // and snapshots.
  std::uint64_t op_counter = 0;
  std::uint64_t seq_counter = 0;
  std::uint64_t evolog_counter = 0;
  // Trees seeded with one name twice. Their edits sort the whole tree again, as the order of the
  // equal names is whatever that sort leaves.
  std::unordered_set<Oid, OidHash> trees_with_duplicates;
  // Members initialise in declaration order, so `trees` and `trees_with_duplicates`, declared
  // above, exist by the time store_tree runs here.
  Oid empty_tree = store_tree({});

  // Content-addressed: storing the same bytes twice yields the same id and keeps the first copy,
  // skipping a second allocation.
  Oid store_blob(std::string content) {
    Oid oid = hash_object("blob", content);
    if (!blobs.count(oid))
      blobs.emplace(oid, std::make_shared<const std::string>(std::move(content)));
    return oid;
  }

  // Sorts into git's order first, so callers may pass entries in any order; adjacent equal names
  // after the sort mark the tree as having duplicates.
  Oid store_tree(std::vector<TreeEntry> entries) {
    std::sort(entries.begin(), entries.end(), git_less);
    const bool duplicates = std::adjacent_find(entries.begin(), entries.end(),
                                               [](const TreeEntry& a, const TreeEntry& b) {
                                                 return a.name == b.name;
                                               }) != entries.end();
    Oid oid = store(Tree(std::move(entries)));
    if (duplicates) trees_with_duplicates.insert(oid);
    return oid;
  }

  // `tree` already in git's order, as edit() keeps it.
  Oid store(Tree tree) {
    Oid oid = tree.id();
    trees.try_emplace(oid, std::move(tree));
    return oid;
  }

  // Inline bytes are stored and hashed; a reference by id must name a blob already in this
  // repository.
  Res<Oid> blob_of(const Content& content) {
    if (const auto* bytes = std::get_if<std::string>(&content)) return store_blob(*bytes);
    const Oid& oid = std::get<Oid>(content);
    if (!blobs.count(oid)) return fail(Code::kNotFound, "blob not found: " + to_hex(oid));
    return oid;
  }

  // Reports 0 for a blob this repository does not hold.
  std::uint64_t blob_size(const Oid& oid) const {
    auto it = blobs.find(oid);
    return it == blobs.end() ? 0 : it->second->size();
  }

  // at() throws on an unknown id; callers pass only ids taken from stored trees or entries.
  const Tree& tree(const Oid& oid) const { return trees.at(oid); }

  // Walks one tree per path part; any intermediate part that is missing or not a directory gives
  // nullopt, as does an empty path.
  std::optional<TreeEntry> lookup(Oid root, const std::vector<std::string>& parts) const {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Tree& entries = tree(root);
      const std::size_t at = find_entry(entries, parts[i]);
      if (at == entries.size()) return std::nullopt;
      const TreeEntry& e = entries[at];
      if (i + 1 == parts.size()) return e;
      if (e.mode != kModeDir) return std::nullopt;
      root = e.oid;
    }
    return std::nullopt;
  }

  // The tree `root` with the entry at `parts` replaced by `entry`, or removed when it is empty.
  // Missing directories on the way are made; a file on the way is refused.
  // Only the trees on the path are rebuilt and hashed; each stays in git's order, so an entry is
  // found by binary search and put in its place, and the new tree shares the old one's runs but
  // the one it changes.
  Res<Oid> edit(const Oid& root, std::span<const std::string> parts,
                const std::optional<TreeEntry>& entry, const std::string& path) {
    // `parts` must be non-empty; each recursive call drops the first part.
    const Tree& old = tree(root);
    const std::size_t found = find_entry(old, parts[0]);
    const bool exists = found != old.size();
    std::optional<TreeEntry> replacement;
    if (parts.size() == 1) {
      if (entry) {
        replacement = *entry;
        replacement->name = parts[0];
      } else if (!exists) {
        return fail(Code::kNotFound, "path not found: " + path);
      }
    } else {
      // A missing intermediate directory is built up from the empty tree when inserting.
      Oid sub = empty_tree;
      if (exists) {
        if (old[found].mode != kModeDir) {
          return fail(Code::kFailedPrecondition,
                      fmt::format("not a directory: {} (in {})", parts[0], path));
        }
        sub = old[found].oid;
      } else if (!entry) {
        return fail(Code::kNotFound, "path not found: " + path);
      }
      // The subtree is edited first and its new id replaces the directory entry; a directory
      // emptied by a removal stays as an empty tree in its parent.
      Oid new_sub = KIVO_TRY(edit(sub, parts.subspan(1), entry, path));
      replacement = TreeEntry{parts[0], kModeDir, new_sub};
    }
    // For trees with duplicate names, the first entry of the name is replaced or erased in a copy
    // and the whole tree is sorted again by store_tree.
    if (trees_with_duplicates.count(root)) {
      std::vector<TreeEntry> entries = old.entries();
      auto it = entries.begin() + static_cast<std::ptrdiff_t>(found);
      if (!replacement)
        entries.erase(it);
      else if (it != entries.end())
        *it = std::move(*replacement);
      else
        entries.push_back(std::move(*replacement));
      return store_tree(std::move(entries));
    }
    // The new entry goes where the one it replaces was, unless it sorts elsewhere (a file
    // replaced by a directory or the reverse, or a new name).
    std::size_t at = found;
    if (replacement &&
        (!exists || (old[found].mode == kModeDir) != (replacement->mode == kModeDir))) {
      at = git_position(old, replacement->name, replacement->mode == kModeDir);
    }
    return store(old.edited(found, at, std::move(replacement)));
  }

  // Every file path below `tree`, prefixed.
  void all_files(const Oid& oid, const std::string& prefix, std::vector<std::string>& out) const {
    // Recurses through subdirectories, so only files and links are listed, never directory paths.
    tree(oid).for_each([&](const TreeEntry& e) {
      if (e.mode == kModeDir)
        all_files(e.oid, prefix + e.name + "/", out);
      else
        out.push_back(prefix + e.name);
    });
  }

  // The paths of files that differ between two trees.
  void diff(const Oid& a, const Oid& b, const std::string& prefix,
            std::vector<std::string>& out) const {
    // Equal ids mean equal trees, since trees are content-addressed, so whole unchanged subtrees
    // are skipped.
    if (a == b) return;
    std::map<std::string, std::pair<const TreeEntry*, const TreeEntry*>> names;
    tree(a).for_each([&](const TreeEntry& e) { names[e.name].first = &e; });
    tree(b).for_each([&](const TreeEntry& e) { names[e.name].second = &e; });
    // Names are paired across both sides through an ordered map; a path that differs on both sides
    // is pushed once per side, and get_change removes the repeat.
    for (const auto& [name, sides] : names) {
      auto [x, y] = sides;
      std::string path = prefix + name;
      bool xdir = x && x->mode == kModeDir, ydir = y && y->mode == kModeDir;
      if (xdir && ydir) {
        diff(x->oid, y->oid, path + "/", out);
        continue;
      }
      if (x && y && x->oid == y->oid && x->mode == y->mode) continue;
      // A file replaced by a directory (or the reverse) lists the file path and every file below
      // the directory.
      for (const TreeEntry* side : {x, y}) {
        if (!side) continue;
        if (side->mode == kModeDir)
          all_files(side->oid, path + "/", out);
        else
          out.push_back(path);
      }
    }
  }

  Res<Change*> find_change(const ChangeKey& id) {
    auto it = changes.find(id);
    if (it == changes.end()) return fail(Code::kNotFound, "change not found: " + change_text(id));
    return &it->second;
  }

  // The file or link at `parts`; a missing path or a directory is refused.
  Res<TreeEntry> existing_file(const Oid& root, const std::vector<std::string>& parts,
                               const std::string& path) const {
    // Checks presence and kind together, so callers that must change an existing file's entry get
    // one error per case.
    auto existing = lookup(root, parts);
    if (!existing) return fail(Code::kNotFound, "path not found: " + path);
    if (existing->mode == kModeDir) {
      return fail(Code::kFailedPrecondition, "path is a directory: " + path);
    }
    return *existing;
  }

  // A copy of a change's tree and conflicts; ops edit it and apply_ops writes it back only after
  // every op succeeds, so a failure leaves the change untouched.
  struct WorkState {
    Oid tree;
    Conflicts conflicts;
  };

  Res<support::Unit> apply(WorkState& w, const FileOp& op) {
    // Dispatches to the apply_one overload for the op's alternative.
    return std::visit([&](const auto& o) { return apply_one(w, o); }, op);
  }

  Res<support::Unit> apply_one(WorkState& w, const CreateFileOp& op) {
    auto parts = KIVO_TRY(split_path(op.path));
    // Mode 0 means a plain file; other modes go through normalize_file_mode, so a directory mode
    // is refused.
    std::optional<std::uint32_t> mode = normalize_file_mode(op.mode == 0 ? kModeFile : op.mode);
    if (!mode) return fail(Code::kInvalidArgument, fmt::format("invalid file mode: {}", op.mode));
    Oid blob = KIVO_TRY(blob_of(op.content));
    auto existing = lookup(w.tree, parts);
    if (existing && existing->mode == kModeDir) {
      return fail(Code::kFailedPrecondition, "path is a directory: " + op.path);
    }
    w.tree = KIVO_TRY(edit(w.tree, parts, TreeEntry{"", *mode, blob}, op.path));
    // Writing new content at a path resolves any conflict recorded for it.
    w.conflicts.erase(op.path);
    return support::Unit{};
  }

  Res<support::Unit> apply_one(WorkState& w, const DeletePathOp& op) {
    auto parts = KIVO_TRY(split_path(op.path));
    auto existing = lookup(w.tree, parts);
    if (!existing) return fail(Code::kNotFound, "path not found: " + op.path);
    // An empty directory can be deleted without `recursive`; a non-empty one needs it.
    if (existing->mode == kModeDir && !op.recursive && !tree(existing->oid).empty()) {
      return fail(Code::kFailedPrecondition, "directory not empty: " + op.path);
    }
    w.tree = KIVO_TRY(edit(w.tree, parts, std::nullopt, op.path));
    erase_conflicts_below(w.conflicts, op.path);
    return support::Unit{};
  }

  // The source must exist before anything else is checked, so even a move of a missing path onto
  // itself fails with not found.
  Res<support::Unit> apply_one(WorkState& w, const MovePathOp& op) {
    auto from = KIVO_TRY(split_path(op.from));
    auto to = KIVO_TRY(split_path(op.to));
    auto source = lookup(w.tree, from);
    if (!source) return fail(Code::kNotFound, "path not found: " + op.from);
    if (op.from == op.to) return support::Unit{};
    // E.g. moving "a" to "a/b" is refused; "ab" passes since the test uses "a/".
    if (op.to.rfind(op.from + "/", 0) == 0) {
      return fail(Code::kInvalidArgument,
                  fmt::format("cannot move {} into itself ({})", op.from, op.to));
    }
    auto dest = lookup(w.tree, to);
    // A directory is never overwritten, and a directory may not replace an existing file; a file
    // may replace another file.
    if (dest && dest->mode == kModeDir) {
      return fail(Code::kFailedPrecondition, "destination is a directory: " + op.to);
    }
    if (dest && source->mode == kModeDir) {
      return fail(Code::kFailedPrecondition, "destination exists: " + op.to);
    }
    // The source is removed first and the destination written into that result, so the edit cannot
    // find the old entry still present at the source path; missing destination directories are
    // created.
    Oid removed = KIVO_TRY(edit(w.tree, from, std::nullopt, op.from));
    w.tree = KIVO_TRY(edit(removed, to, *source, op.to));
    move_conflicts(w.conflicts, op.from, op.to);
    return support::Unit{};
  }

  Res<support::Unit> apply_one(WorkState& w, const SetModeOp& op) {
    auto parts = KIVO_TRY(split_path(op.path));
    TreeEntry e = KIVO_TRY(existing_file(w.tree, parts, op.path));
    std::optional<std::uint32_t> mode = normalize_file_mode(op.mode);
    // Only file and executable may be swapped; turning a link into a file or the reverse is
    // refused. Conflicts are kept, as the content is unchanged.
    if (!mode || (*mode == kModeLink) != (e.mode == kModeLink)) {
      return fail(Code::kInvalidArgument, fmt::format("invalid mode {} for {}", op.mode, op.path));
    }
    e.mode = *mode;
    w.tree = KIVO_TRY(edit(w.tree, parts, e, op.path));
    return support::Unit{};
  }

  Res<support::Unit> apply_one(WorkState& w, const SetSymlinkOp& op) {
    auto parts = KIVO_TRY(split_path(op.path));
    auto existing = lookup(w.tree, parts);
    if (existing && existing->mode == kModeDir) {
      return fail(Code::kFailedPrecondition, "path is a directory: " + op.path);
    }
    // The link's target text is stored as the blob content.
    Oid blob = store_blob(op.target);
    w.tree = KIVO_TRY(edit(w.tree, parts, TreeEntry{"", kModeLink, blob}, op.path));
    w.conflicts.erase(op.path);
    return support::Unit{};
  }

  Res<support::Unit> apply_one(WorkState& w, const ModifyFileOp& op) {
    auto parts = KIVO_TRY(split_path(op.path));
    // Keeps the entry's existing mode and swaps only the blob.
    TreeEntry e = KIVO_TRY(existing_file(w.tree, parts, op.path));
    e.oid = KIVO_TRY(blob_of(op.content));
    w.tree = KIVO_TRY(edit(w.tree, parts, e, op.path));
    w.conflicts.erase(op.path);
    return support::Unit{};
  }
};

// An immutable snapshot for lock-free lookups: once published, an Index is never changed.
struct Store::Index {
  struct Entry {
    Repo* repo;
    std::string org_key;  // the API key of the repository's organisation
  };
  std::unordered_map<std::string, Entry> repos;  // by id
  std::unordered_set<std::string> keys;          // every organisation's key
};

// Publishing an empty index at construction means `index_` is never null when find_repo reads it.
Store::Store(StoreOptions options)
    : options_(options), default_page_size_(options.default_page_size) {
  std::unique_lock lock(mu_);
  publish_index_locked();
}

Store::~Store() = default;

// Caller holds `mu_` exclusively. Every earlier Index stays owned by `indexes_`, so a reader still
// holding an old pointer keeps a valid object; the release store pairs with the acquire loads in
// authorize_repo and find_repo.
void Store::publish_index_locked() {
  auto index = std::make_unique<Index>();
  for (const auto& [name, org] : orgs_) index->keys.insert(org.api_key);
  for (const auto& [id, repo] : repos_) {
    index->repos.emplace(id, Index::Entry{repo.get(), orgs_.at(repo->info.org).api_key});
  }
  index_.store(index.get(), std::memory_order_release);
  indexes_.push_back(std::move(index));
}

// The atomic lets page_size read the default without `mu_`; `options_` is updated too, under the
// lock.
void Store::set_default_page_size(std::uint32_t size) {
  std::unique_lock lock(mu_);
  options_.default_page_size = size;
  default_page_size_.store(size);
}

// 0 asks for the default; the result is clamped to [1, max_page_size], so a request of 10000 above
// the maximum gets the maximum.
std::uint32_t Store::page_size(std::uint32_t requested) const {
  std::uint32_t size = requested == 0 ? default_page_size_.load() : requested;
  return std::clamp<std::uint32_t>(size, 1, options_.max_page_size);
}

// Adding an existing organisation replaces its key and republishes, so the old key stops
// authorising its repositories.
void Store::add_org(const std::string& name, const std::string& api_key) {
  std::unique_lock lock(mu_);
  orgs_[name].api_key = api_key;
  publish_index_locked();
}

bool Store::has_org(const std::string& name) const {
  std::shared_lock lock(mu_);
  return orgs_.count(name) > 0;
}

// The organisation must exist and the name must be new within it; the id is random, and the head
// change id starts empty for info_of to fill.
Res<std::string> Store::create_repo(const std::string& org, const std::string& name,
                                    const std::string& default_bookmark,
                                    std::map<std::string, std::string> tags) {
  std::unique_lock lock(mu_);
  auto org_it = orgs_.find(org);
  if (org_it == orgs_.end()) return fail(Code::kNotFound, "organisation not found: " + org);
  if (name.empty()) return fail(Code::kInvalidArgument, "empty repository name");
  if (org_it->second.repos.count(name)) {
    return fail(Code::kAlreadyExists, fmt::format("repository exists: {}/{}", org, name));
  }
  auto repo = std::make_unique<Repo>();
  std::string id = "repo_" + random_hex(12);
  repo->info =
      RepoInfo{id, org, name, default_bookmark, "", rfc3339(now().seconds), std::move(tags)};
  org_it->second.repos.emplace(name, id);
  repos_.emplace(id, std::move(repo));
  publish_index_locked();
  return id;
}

std::optional<std::string> Store::repo_id(const std::string& org, const std::string& name) const {
  std::shared_lock lock(mu_);
  auto org_it = orgs_.find(org);
  if (org_it == orgs_.end()) return std::nullopt;
  auto it = org_it->second.repos.find(name);
  if (it == org_it->second.repos.end()) return std::nullopt;
  return it->second;
}

// Takes the repository's lock on its own; the head comes from the default bookmark's ref when that
// ref exists, and stays empty otherwise.
RepoInfo Store::info_of(const Repo& repo) const {
  std::shared_lock lock(repo.mu);
  RepoInfo info = repo.info;
  auto ref = repo.refs.find("refs/heads/" + info.default_bookmark);
  if (ref != repo.refs.end()) info.head_change_id = change_text(ref->second.change_id);
  return info;
}

// Lock order is the store's `mu_` and then the repository's `mu`, as in list_repos.
std::optional<RepoInfo> Store::repo(const std::string& org, const std::string& name) const {
  std::shared_lock lock(mu_);
  auto org_it = orgs_.find(org);
  if (org_it == orgs_.end()) return std::nullopt;
  auto it = org_it->second.repos.find(name);
  if (it == org_it->second.repos.end()) return std::nullopt;
  return info_of(*repos_.at(it->second));
}

// The limit must be positive and is capped at max_page_size; without one, default_repo_page_size
// applies.
Res<Page<RepoInfo>> Store::list_repos(const std::string& org, const std::string& cursor,
                                      std::optional<std::int64_t> limit) const {
  std::shared_lock lock(mu_);
  auto org_it = orgs_.find(org);
  if (org_it == orgs_.end()) return fail(Code::kNotFound, "organisation not found: " + org);
  if (limit && *limit <= 0) return fail(Code::kInvalidArgument, "limit must be positive");
  std::uint32_t size =
      limit ? static_cast<std::uint32_t>(std::min<std::int64_t>(*limit, options_.max_page_size))
            : options_.default_repo_page_size;
  const auto& repos = org_it->second.repos;
  auto it = repos.begin();
  if (!cursor.empty()) {
    // The cursor is the hex text of the last name handed out.
    std::optional<std::string> after;
    // A cursor without the "c_" prefix, or with bad hex, is refused.
    if (cursor.rfind("c_", 0) == 0) after = bytes_from_hex(std::string_view(cursor).substr(2));
    if (!after) return fail(Code::kInvalidArgument, "invalid cursor");
    // Resuming after the last name, instead of at an offset, means repositories added or removed
    // between pages shift nothing.
    it = repos.upper_bound(*after);
  }
  Page<RepoInfo> page;
  for (; it != repos.end() && page.items.size() < size; ++it) {
    page.items.push_back(info_of(*repos_.at(it->second)));
  }
  // A cursor is given only when more repositories remain after this page.
  if (it != repos.end()) {
    const std::string& last = page.items.back().name;
    page.next_token =
        "c_" + to_hex(reinterpret_cast<const std::uint8_t*>(last.data()), last.size());
  }
  return page;
}

// A missing organisation is reported before the key is checked; an empty key never matches.
Res<support::Unit> Store::authorize_org(const std::string& org, std::string_view api_key) const {
  std::shared_lock lock(mu_);
  auto it = orgs_.find(org);
  if (it == orgs_.end()) return fail(Code::kNotFound, "organisation not found: " + org);
  if (api_key.empty() || it->second.api_key != api_key) {
    return fail(Code::kUnauthenticated, "invalid or missing API key");
  }
  return support::Unit{};
}

// Reads the published index without locking. An unknown key is unauthenticated, while a known key
// from another organisation gets not found, the same answer as for a repository that does not
// exist.
Res<support::Unit> Store::authorize_repo(const std::string& repo_id,
                                         std::string_view api_key) const {
  const Index& index = *index_.load(std::memory_order_acquire);
  const std::string key(api_key);
  if (key.empty() || !index.keys.count(key)) {
    return fail(Code::kUnauthenticated, "invalid or missing API key");
  }
  auto it = index.repos.find(repo_id);
  if (it == index.repos.end() || it->second.org_key != key) {
    return fail(Code::kNotFound, "repository not found: " + repo_id);
  }
  return support::Unit{};
}

// Lock-free lookup through the index; callers take the repository's own lock before touching it.
Res<Store::Repo*> Store::find_repo(const std::string& repo_id) const {
  const Index& index = *index_.load(std::memory_order_acquire);
  auto it = index.repos.find(repo_id);
  if (it == index.repos.end()) return fail(Code::kNotFound, "repository not found: " + repo_id);
  return it->second.repo;
}

// Returns the content's id; storing bytes already present changes nothing.
Res<Oid> Store::put_blob(const std::string& repo_id, std::string content) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  return repo->store_blob(std::move(content));
}

// Entries may come in any order, since store_tree sorts them.
Res<Oid> Store::put_tree(const std::string& repo_id, std::vector<TreeEntry> entries) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  return repo->store_tree(std::move(entries));
}

Res<Oid> Store::build_tree(const std::string& repo_id, const std::vector<SeedFile>& files,
                           const std::vector<std::string>& empty_dirs) {
  // Built bottom-up so that each directory is hashed once, however many files it holds.
  struct Node {
    // A directory being assembled: subdirectories by name and the file entries placed directly in
    // it.
    std::map<std::string, Node> dirs;
    std::vector<TreeEntry> files;
  };
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  Node root;
  // Walks down `depth` parts from the root, creating nodes on the way.
  auto descend = [&](const std::vector<std::string>& parts, std::size_t depth) {
    Node* node = &root;
    for (std::size_t i = 0; i < depth; ++i) node = &node->dirs[parts[i]];
    return node;
  };
  // Empty directories get nodes with no files, so they appear as empty trees.
  for (const std::string& dir : empty_dirs) {
    auto parts = KIVO_TRY(split_path(dir));
    descend(parts, parts.size());
  }
  for (const SeedFile& f : files) {
    auto parts = KIVO_TRY(split_path(f.path));
    Oid blob = KIVO_TRY(repo->blob_of(f.content));
    // split_path never returns an empty path, so the parent depth is at least 0; the SeedFile's
    // mode is used as given.
    descend(parts, parts.size() - 1)->files.push_back({parts.back(), f.mode, blob});
  }
  // Files are placed before subdirectories; a name used both ways is refused. Duplicate file names
  // are not refused here and end up in trees_with_duplicates.
  std::function<Res<Oid>(const Node&)> hash = [&](const Node& node) -> Res<Oid> {
    std::vector<TreeEntry> entries = node.files;
    for (const auto& [name, child] : node.dirs) {
      if (std::any_of(entries.begin(), entries.end(),
                      [&](const TreeEntry& e) { return e.name == name; })) {
        return fail(Code::kInvalidArgument, "path is both a file and a directory: " + name);
      }
      entries.push_back({name, kModeDir, KIVO_TRY(hash(child))});
    }
    return repo->store_tree(std::move(entries));
  };
  return hash(root);
}

// Parents and tree must already exist. Keys are drawn at random until one is unused; the new
// change starts at op id 0, with created and updated times the same.
Res<ChangeState> Store::commit_change_locked(Repo& repo, const std::vector<Oid>& parents,
                                             const Oid& tree, const std::string& message,
                                             const Conflicts& conflicts) {
  for (const Oid& p : parents) {
    if (!repo.commits.count(p)) return fail(Code::kNotFound, "commit not found: " + to_hex(p));
  }
  if (!repo.trees.count(tree)) return fail(Code::kNotFound, "tree not found: " + to_hex(tree));
  ChangeKey id;
  do id = random_change_key();
  while (repo.changes.count(id));
  Commit commit;
  commit.tree = tree;
  commit.parents = parents;
  commit.author = commit.committer = signature_now();
  commit.message = message;
  commit.change_id = id;
  commit.conflicts = conflicts;
  commit.oid = hash_object("commit", commit_body(commit));
  repo.commits.emplace(commit.oid, commit);
  Timestamp t = now();
  Change change{id, commit.oid, parents, tree, conflicts, t, t, 0};
  repo.changes.emplace(id, change);
  return ChangeState{std::move(change), std::move(commit)};
}

Res<ChangeState> Store::commit_change(const std::string& repo_id, const std::vector<Oid>& parents,
                                      const Oid& tree, const std::string& message,
                                      const Conflicts& conflicts) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  return commit_change_locked(*repo, parents, tree, message, conflicts);
}

// Creates or overwrites the bookmark with no update_seq check, unlike move_bookmark, and always
// gives it a fresh update_seq.
Res<Ref> Store::force_bookmark(const std::string& repo_id, const std::string& name,
                               const Oid& commit) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  if (!valid_bookmark(name)) return fail(Code::kInvalidArgument, "invalid bookmark name: " + name);
  auto c = repo->commits.find(commit);
  if (c == repo->commits.end()) return fail(Code::kNotFound, "commit not found: " + to_hex(commit));
  Ref& ref = repo->refs["refs/heads/" + name];
  ref = Ref{"refs/heads/" + name, commit, c->second.change_id, ++repo->seq_counter, now()};
  return ref;
}

// Files are those differing from the first parent's tree, or from the empty tree for a change with
// no parents; sorting and unique drop the paths that diff listed twice.
Res<ChangeDetail> Store::get_change(const std::string& repo_id, const ChangeKey& id) const {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::shared_lock lock(repo->mu);
  const Change& c = *KIVO_TRY(repo->find_change(id));
  ChangeDetail detail{{c, repo->commits.at(c.commit)}, {}};
  Oid base = c.parents.empty() ? repo->empty_tree : repo->commits.at(c.parents[0]).tree;
  repo->diff(base, c.tree, "", detail.files);
  std::sort(detail.files.begin(), detail.files.end());
  detail.files.erase(std::unique(detail.files.begin(), detail.files.end()), detail.files.end());
  return detail;
}

Res<Commit> Store::get_commit(const std::string& repo_id, const Oid& oid) const {
  const Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::shared_lock lock(repo->mu);
  auto it = repo->commits.find(oid);
  if (it == repo->commits.end()) return fail(Code::kNotFound, "commit not found: " + to_hex(oid));
  return it->second;
}

Res<Ref> Store::resolve_ref(const std::string& repo_id, const std::string& name) const {
  const Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::shared_lock lock(repo->mu);
  auto it = repo->refs.find(name);
  if (it == repo->refs.end()) return fail(Code::kNotFound, "ref not found: " + name);
  return it->second;
}

// The scope holds the start commit, so a token from a listing that began elsewhere is refused.
Res<Page<ChangeState>> Store::list_changes(const std::string& repo_id, const Oid& from,
                                           const PageArgs& page) const {
  const Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::shared_lock lock(repo->mu);
  if (!repo->commits.count(from)) return fail(Code::kNotFound, "commit not found: " + to_hex(from));
  // Breadth-first over the ancestry, first parents first; each change once, in its current state.
  std::vector<ChangeState> all;
  std::vector<Oid> queue{from};
  std::unordered_map<Oid, bool, OidHash> seen{{from, true}};
  std::map<ChangeKey, bool> listed;
  // Reads `queue` by index while appending to it; `seen` keeps each commit queued once.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Commit& c = repo->commits.at(queue[i]);
    auto change = repo->changes.find(c.change_id);
    // Older commits of the same change can appear in the ancestry; the change is listed once, with
    // its current commit rather than the one reached.
    if (change != repo->changes.end() && !listed[c.change_id]) {
      listed[c.change_id] = true;
      all.push_back({change->second, repo->commits.at(change->second.commit)});
    }
    for (const Oid& p : c.parents) {
      if (seen.emplace(p, true).second) queue.push_back(p);
    }
  }
  return slice(std::move(all), page, page_size(page.page_size),
               "changes:" + repo_id + std::string(as_bytes(from)));
}

Res<Page<Ref>> Store::list_refs(const std::string& repo_id, const std::string& prefix,
                                const PageArgs& page) const {
  const Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::shared_lock lock(repo->mu);
  // The scope includes the prefix, so a token cannot carry a page over to another prefix.
  std::string scope = "refs:" + repo_id + "\n" + prefix;
  // Positions are names rather than offsets, so refs made between pages shift nothing.
  auto it = repo->refs.lower_bound(prefix);
  if (!page.token.empty()) {
    std::string after = KIVO_TRY(read_token(page.token, scope));
    it = repo->refs.upper_bound(after);
  }
  Page<Ref> out;
  std::uint32_t size = page_size(page.page_size);
  // Refs are walked in name order while they match the prefix; a token is set only when another
  // matching ref exists beyond a full page, so no empty last page is offered.
  for (; it != repo->refs.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    if (out.items.size() == size) {
      out.next_token = make_token(scope, out.items.back().name);
      break;
    }
    out.items.push_back(it->second);
  }
  return out;
}

Res<Page<ListedEntry>> Store::list_tree(const std::string& repo_id, const Oid& tree,
                                        const PageArgs& page) const {
  const Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::shared_lock lock(repo->mu);
  auto it = repo->trees.find(tree);
  if (it == repo->trees.end()) return fail(Code::kNotFound, "tree not found: " + to_hex(tree));
  std::string scope = "tree:" + repo_id + std::string(as_bytes(tree));
  // Positions are offsets into the immutable tree, so they stay valid between pages.
  std::uint64_t offset = KIVO_TRY(read_offset(page, scope));
  const Tree& entries = it->second;
  if (offset > entries.size()) return fail(Code::kInvalidArgument, "invalid page token");
  std::size_t end = std::min<std::size_t>(entries.size(), offset + page_size(page.page_size));
  Page<ListedEntry> out;
  for (std::size_t i = offset; i < end; ++i) {
    ListedEntry le{entries[i], 0, ""};
    // Directories report size 0; files and links report their blob's size, and links also carry
    // the target text.
    if (le.entry.mode != kModeDir) le.size = repo->blob_size(le.entry.oid);
    if (le.entry.mode == kModeLink) le.symlink_target = *repo->blobs.at(le.entry.oid);
    out.items.push_back(std::move(le));
  }
  if (end < entries.size()) out.next_token = make_token(scope, offset_position(end));
  return out;
}

Res<ChangeState> Store::create_change(const std::string& repo_id, const std::vector<Oid>& parents) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  // Exactly one parent is accepted; the new change starts with its parent's tree and conflicts and
  // an empty message.
  if (parents.size() != 1) {
    return fail(Code::kInvalidArgument,
                fmt::format("a change needs exactly one parent commit, got {}", parents.size()));
  }
  auto parent = repo->commits.find(parents[0]);
  if (parent == repo->commits.end()) {
    return fail(Code::kNotFound, "commit not found: " + to_hex(parents[0]));
  }
  Oid tree = parent->second.tree;
  Conflicts conflicts = parent->second.conflicts;
  return commit_change_locked(*repo, parents, tree, "", conflicts);
}

Res<Ref> Store::create_bookmark(const std::string& repo_id, const std::string& name,
                                const Oid& commit) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  // Unlike force_bookmark, an existing bookmark of that name is refused.
  if (!valid_bookmark(name)) return fail(Code::kInvalidArgument, "invalid bookmark name: " + name);
  std::string ref_name = "refs/heads/" + name;
  if (repo->refs.count(ref_name)) return fail(Code::kAlreadyExists, "bookmark exists: " + name);
  auto c = repo->commits.find(commit);
  if (c == repo->commits.end()) return fail(Code::kNotFound, "commit not found: " + to_hex(commit));
  Ref ref{ref_name, commit, c->second.change_id, ++repo->seq_counter, now()};
  repo->refs.emplace(ref_name, ref);
  return ref;
}

// A compare-and-swap on update_seq: if the ref is at 4 and the caller expects 4, it moves and
// takes the next repository-wide sequence, e.g. 7; a second caller still expecting 4 then fails.
Res<Ref> Store::move_bookmark(const std::string& repo_id, const std::string& name,
                              std::uint64_t expected_update_seq, const Oid& commit) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  auto it = repo->refs.find("refs/heads/" + name);
  if (it == repo->refs.end()) return fail(Code::kNotFound, "bookmark not found: " + name);
  auto c = repo->commits.find(commit);
  if (c == repo->commits.end()) return fail(Code::kNotFound, "commit not found: " + to_hex(commit));
  Ref& ref = it->second;
  if (ref.update_seq != expected_update_seq) {
    return fail(Code::kFailedPrecondition, fmt::format("bookmark {} has update_seq {}, expected {}",
                                                       name, ref.update_seq, expected_update_seq));
  }
  ref.target = commit;
  ref.change_id = c->second.change_id;
  ref.update_seq = ++repo->seq_counter;
  ref.updated_at = now();
  return ref;
}

Res<ApplyResult> Store::apply_ops(const std::string& repo_id, const ChangeKey& change,
                                  const std::vector<FileOp>& ops) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  Change& c = *KIVO_TRY(repo->find_change(change));
  Repo::WorkState work{c.tree, c.conflicts};
  // Ops run in order on the working copy; the first failure is returned with its index, e.g.
  // "ops[2]: path not found: x", and the change is not touched.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto applied = repo->apply(work, ops[i]);
    if (!applied) {
      Status s = std::move(applied).error();
      s.message = fmt::format("ops[{}]: {}", i, s.message);
      return support::Err<Status>{std::move(s)};
    }
  }
  // The op-id fields start at the change's current value. With a repository counter of 5 and three
  // ops, the counter becomes 8 and last_op_id becomes 8; an empty op list changes nothing.
  ApplyResult result{change, c.last_op_id, c.last_op_id, static_cast<std::uint32_t>(ops.size())};
  if (!ops.empty()) {
    repo->op_counter += ops.size();
    c.tree = work.tree;
    c.conflicts = std::move(work.conflicts);
    c.last_op_id = result.last_op_id = repo->op_counter;
    c.updated_at = now();
  }
  return result;
}

// Records a commit of the change's current tree and conflicts, with the change's own parents; the
// change then points at this commit. Missing signatures take the service identity at the current
// second.
Res<SnapshotResult> Store::snapshot_change(const std::string& repo_id, const ChangeKey& change,
                                           const std::string& message,
                                           std::optional<Signature> author,
                                           std::optional<Signature> committer) {
  Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::unique_lock lock(repo->mu);
  Change& c = *KIVO_TRY(repo->find_change(change));
  Commit commit;
  commit.tree = c.tree;
  commit.parents = c.parents;
  commit.author = author.value_or(signature_now());
  commit.committer = committer.value_or(signature_now());
  commit.message = message;
  commit.change_id = c.id;
  commit.conflicts = c.conflicts;
  commit.oid = hash_object("commit", commit_body(commit));
  // emplace keeps an existing commit with the same id, which by hashing has the same content.
  repo->commits.emplace(commit.oid, commit);
  c.commit = commit.oid;
  c.updated_at = now();
  return SnapshotResult{c.id, commit.oid, ++repo->evolog_counter, c.last_op_id};
}

// Ops are applied first; if any fails, no snapshot is taken and that error is returned.
Res<SnapshotResult> Store::add_commit(const std::string& repo_id, const ChangeKey& change,
                                      const std::vector<FileOp>& ops, const std::string& message) {
  KIVO_TRY(apply_ops(repo_id, change, ops));
  return snapshot_change(repo_id, change, message);
}

// Returns shared ownership of the stored content, so the bytes outlive the lock without a copy.
Res<std::shared_ptr<const std::string>> Store::get_blob(const std::string& repo_id,
                                                        const Oid& oid) const {
  const Repo* repo = KIVO_TRY(find_repo(repo_id));
  std::shared_lock lock(repo->mu);
  auto it = repo->blobs.find(oid);
  if (it == repo->blobs.end()) return fail(Code::kNotFound, "blob not found: " + to_hex(oid));
  return it->second;
}

}  // namespace kivo::fake
