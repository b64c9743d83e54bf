// KivoFs: removal of files, links and trees, symbolic links, moves and copies,
// each composed of one inode operation per entry. No operation here locks the
// tree (a removal or a link locks its name, a move its two names): every step resolves its paths
// again from the root, so changes made meanwhile show only as a later step's failure, which ends
// the operation with what was done so far left in place.

#include <fmt/format.h>

#include "core/kivo_fs.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using support::Err;
using support::Result;

namespace {

FsError invalid_argument(std::string message) {
  return FsError(FsError::InvalidArgument{std::move(message)});
}
FsError from_inode_error(InodeError e) { return FsError(std::move(e)); }

// `dir` and `name` with one "/" between them.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Whether `path` names an entry strictly below the directory whose real path is
// `real_dir`, judged by the real path of its parent. A path whose parent does
// not resolve is not below (the copy's own steps report it).
bool lies_below(const KivoFs& fs, std::string_view real_dir, std::string_view path) {
  std::vector<std::string_view> parts = plain_components(path);
  if (parts.empty() || parts.back() == "..") return false;
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = join_path(parent, parts[i]);
  if (path.empty() || path.front() != '/') return false;
  auto resolved = fs.walk_path(parent, true);
  if (!resolved.ok()) return false;
  const std::string real = join_path(resolved->real, parts.back());
  return real.size() > real_dir.size() && real.starts_with(real_dir) &&
         (real_dir == "/" || real[real_dir.size()] == '/');
}

bool is_missing(const FsError& e) { return std::holds_alternative<FsError::NotFound>(e.v); }

// The refusal of the removal of `path`, a tree that holds a repository root, saying what `path`
// is, with the inode layer's refusal that the walk would have met first (of `parent`).
FsError fixed_level(std::string_view path, std::string_view what, std::uint64_t parent) {
  return FsError(FsError::FixedLevel{fmt::format("remove {}", path),
                                     fmt::format("{} cannot be removed", what),
                                     InodeError(InodeError::OutsideRepoInterior{parent})});
}

// The refusal of remove_tree over the directory `path`, when that tree holds a repository root:
// the root, an organisation or a repository root. The walk would have emptied a repository before
// it, and a call that fails must not have removed anything. The inode layer's refusal is the one
// the walk would have met first: it enters the last listed entry first, in the root the last
// organisation, in an organisation its last repository, whose removal from the organisation is
// refused; an organisation without repositories is itself removed from the root, which is refused.
std::optional<FsError> interior_refusal(const KivoFs& fs, std::string_view path,
                                        const InodeAttr& attr) {
  const OrgInodes& orgs = fs.ll().org_inodes();
  if (attr.parent && orgs.is_org(*attr.parent)) {
    return fixed_level(path, "a repository's root", *attr.parent);
  }
  std::string org_path(path);
  std::uint64_t org = attr.ino;
  if (attr.ino == kRootIno) {
    auto listed = fs.readdir(path);
    if (!listed.ok()) return std::move(listed).error();
    if (listed->empty()) return std::nullopt;
    std::optional<std::uint64_t> last = orgs.ino_of(listed->back());
    if (!last) return std::nullopt;
    org = *last;
    org_path = join_path(path, listed->back());
  } else if (!orgs.is_org(attr.ino)) {
    return std::nullopt;
  }
  auto repos = fs.readdir(org_path);
  if (!repos.ok()) return std::move(repos).error();
  return fixed_level(path, attr.ino == kRootIno ? "the root" : "an organisation directory",
                     repos->empty() ? kRootIno : org);
}

// The directory at `path`, a path of the tree that remove_tree walks, reached without a link on
// the way. The walk keeps real paths: a component that a link took the place of since the walk
// listed it would lead the removal out of the tree, onto what the link points at, which no order
// of the calls removes (the removal takes a link away, never its target). The name the walk listed
// is gone then, and the walk fails as for any name gone meanwhile.
Result<Resolved, FsError> dir_in_tree(const KivoFs& fs, std::string_view path) {
  auto walked = fs.walk_path(path, false);
  if (!walked.ok()) {
    // A component that a file or a link took the place of fails the walk on a path the caller
    // never gave (one through the link, or the file's): for the walk, the name it listed is gone.
    const FsError& e = walked.error();
    if (is_missing(e) || std::holds_alternative<FsError::NotDirectory>(e.v) ||
        std::holds_alternative<FsError::SymlinkLoop>(e.v)) {
      return Err{FsError(FsError::NotFound{std::string(path)})};
    }
    return Err{std::move(walked).error()};
  }
  Resolved at = std::move(walked).value();
  if (at.attr.kind != data::EntryKind::Dir || plain_components(at.real) != plain_components(path)) {
    return Err{FsError(FsError::NotFound{std::string(path)})};
  }
  return at;
}

// The directory holding `path` and the name, reached as dir_in_tree reaches it.
Result<std::pair<Resolved, std::string_view>, FsError> parent_in_tree(const KivoFs& fs,
                                                                      std::string_view path) {
  const std::vector<std::string_view> parts = plain_components(path);
  if (parts.empty()) return Err{invalid_argument("path has no parent directory")};
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent = join_path(parent, parts[i]);
  Resolved at = KIVO_TRY(dir_in_tree(fs, parent));
  return std::pair(std::move(at), parts.back());
}

}  // namespace

FsError KivoFs::path_error(InodeError e, const Step& step, std::string_view at,
                           std::uint64_t parent) const {
  using I = InodeError;
  const std::string path(at);
  auto doing = [&] {
    std::string out = fmt::format("{} {}", step.verb, step.path);
    if (!step.to.empty()) out += fmt::format(" to {}", step.to);
    return out;
  };
  if (std::holds_alternative<I::PathNotFound>(e.v)) return FsError(FsError::NotFound{path});
  if (std::holds_alternative<I::NotEmpty>(e.v)) return FsError(FsError::NotEmpty{path});
  if (std::holds_alternative<I::IsDirectory>(e.v)) return FsError(FsError::IsDirectory{path});
  if (std::holds_alternative<I::NotDirectory>(e.v)) return FsError(FsError::NotDirectory{path});
  if (std::holds_alternative<I::SymlinkLoop>(e.v)) return FsError(FsError::SymlinkLoop{path});
  if (const auto* stale = std::get_if<I::Stale>(&e.v)) {
    if (ll_.resets_begun() != step.switches) return FsError(FsError::Switched{doing()});
    if (parent != 0 && stale->addr == parent) {
      if (auto again = resolve_parent(at); !again.ok() && is_missing(again.error())) {
        return std::move(again).error();
      }
    }
    return FsError(FsError::NotFound{path});
  }
  if (const auto* outside = std::get_if<I::OutsideRepoInterior>(&e.v)) {
    std::string why = outside->ino == kRootIno
                          ? "the root holds only the organisations"
                          : "an organisation directory holds only its repositories";
    return FsError(FsError::FixedLevel{doing(), std::move(why), std::move(e)});
  }
  if (std::holds_alternative<I::NotRepoInterior>(e.v)) {
    return FsError(FsError::FixedLevel{
        doing(), "the root, an organisation directory and a repository's root cannot be changed",
        std::move(e)});
  }
  return from_inode_error(std::move(e));
}

Result<void, FsError> KivoFs::unlink_path(std::string_view path) const {
  const Step step{"remove", path, {}, ll_.resets_begun()};
  ResolvedParent parent = KIVO_TRY(resolve_parent(path));
  auto removed = ll_.unlink(parent.handle, parent.name);
  // Removed meanwhile by another call: named by the caller's path, as a walk names it.
  if (!removed.ok()) {
    return Err{path_error(std::move(removed).error(), step, path, parent.handle.ino())};
  }
  return {};
}

Result<void, FsError> KivoFs::rmdir_path(std::string_view path) const {
  const Step step{"remove", path, {}, ll_.resets_begun()};
  ResolvedParent parent = KIVO_TRY(resolve_parent(path));
  auto removed = ll_.rmdir(parent.handle, parent.name);
  if (!removed.ok()) {
    return Err{path_error(std::move(removed).error(), step, path, parent.handle.ino())};
  }
  return {};
}

Result<void, FsError> KivoFs::rm(std::string_view path, bool recursive, bool force) const {
  // The name is removed: a write, link or move of it runs wholly before or after.
  const NameLocks held = KIVO_TRY(lock_names({path}, false));
  auto target = walk_path(path, false);
  if (!target.ok()) {
    if (force && is_missing(target.error())) return {};
    return Err{std::move(target).error()};
  }
  // The target stays held until the removal has ended.
  auto [handle, attr, real] = std::move(target).value();
  if (attr.kind == data::EntryKind::Dir) {
    if (!recursive) return Err{FsError(FsError::IsDirectory{std::string(path)})};
    if (std::optional<FsError> refused = interior_refusal(*this, path, attr)) {
      return Err{std::move(*refused)};
    }
    // Walked by its real path: a link on the caller's path may lie inside the tree, and is
    // removed with it before the directory itself is.
    return remove_tree(real);
  }
  auto removed = unlink_path(path);
  // Found, then removed by another call before this one reached it.
  if (!removed.ok() && force && is_missing(removed.error())) return {};
  return removed;
}

Result<void, FsError> KivoFs::remove_tree(std::string_view root) const {
  const std::vector<std::string_view> root_parts = plain_components(root);
  const std::uint64_t switches = ll_.resets_begun();
  // Every step reaches its directory by the real path the walk keeps, with no link on the way,
  // and a refusal names that path (a name gone or refilled by a racing call meanwhile).
  auto unlink_in_tree = [&](std::string_view path) -> Result<void, FsError> {
    auto [parent, name] = KIVO_TRY(parent_in_tree(*this, path));
    auto removed = ll_.unlink(parent.handle, name);
    if (!removed.ok()) {
      return Err{path_error(std::move(removed).error(), Step{"remove", path, {}, switches})};
    }
    return {};
  };
  // A directory only: a file or link that a racing call made at the name of a directory the walk
  // listed (the directory moved away) is left, and its name is gone for the walk.
  auto rmdir_in_tree = [&](std::string_view path) -> Result<void, FsError> {
    auto [parent, name] = KIVO_TRY(parent_in_tree(*this, path));
    auto removed = ll_.rmdir(parent.handle, name, true);
    if (!removed.ok()) {
      return Err{path_error(std::move(removed).error(), Step{"remove", path, {}, switches})};
    }
    return {};
  };
  // (path, visited): a visited directory is removed when it comes up again, its
  // children gone.
  std::vector<std::pair<std::string, bool>> stack{{std::string(root), false}};
  while (!stack.empty()) {
    auto [path, visited] = std::move(stack.back());
    stack.pop_back();
    if (visited) {
      if (plain_components(path) == root_parts) continue;
      KIVO_TRY(rmdir_in_tree(path));
      continue;
    }
    stack.emplace_back(path, true);
    Resolved dir = KIVO_TRY(dir_in_tree(*this, path));
    auto opened = ll_.opendir(dir.handle);
    if (!opened.ok()) return Err{from_inode_error(std::move(opened).error())};
    const std::vector<DirEntry> entries = ll_.readdir(std::move(opened).value());
    dir.handle.release();
    for (const DirEntry& e : entries) {
      std::string child = join_path(path, e.name);
      if (e.attr.kind == data::EntryKind::Dir) {
        stack.emplace_back(std::move(child), false);
      } else {
        KIVO_TRY(unlink_in_tree(child));
      }
    }
  }
  return rmdir_in_tree(root);
}

Result<void, FsError> KivoFs::symlink(std::string_view target, std::string_view link_path) const {
  if (!support::is_utf8(target)) return Err{invalid_argument("invalid UTF-8 in symlink target")};
  if (target.size() > kMaxSymlinkTarget) {
    return Err{FsError(FsError::NameTooLong{target.size(), kMaxSymlinkTarget})};
  }
  // Under the name's lock, as a write or mkdir makes its name: one that found the name missing
  // would otherwise make its file or directory over the link just made, and both succeed.
  const Step step{"link", link_path, {}, ll_.resets_begun()};
  LockedParents locked = KIVO_TRY(lock_parents({link_path}));
  ResolvedParent& parent = locked.parents.front();
  auto made = ll_.symlink(parent.handle, parent.name, target);
  if (!made.ok()) {
    return Err{path_error(std::move(made).error(), step, link_path, parent.handle.ino())};
  }
  made->first.release();
  return {};
}

Result<void, FsError> KivoFs::rename(std::string_view from, std::string_view to) const {
  // Both names stay locked until the move has ended: a write or append to either name runs
  // wholly before or wholly after it, never writes over the file just moved there (also when a
  // write makes the destination's directory while the move keys its name).
  const Step step{"move", from, to, ll_.resets_begun()};
  LockedParents locked = KIVO_TRY(lock_parents({from, to}));
  ResolvedParent& old_parent = locked.parents[0];
  ResolvedParent& new_parent = locked.parents[1];
  const std::uint64_t from_parent = old_parent.handle.ino();
  const std::uint64_t to_parent = new_parent.handle.ino();
  auto moved = ll_.rename(old_parent.handle, old_parent.name, new_parent.handle, new_parent.name);
  new_parent.handle.release();
  old_parent.handle.release();
  if (!moved.ok()) {
    // The moved name is not there: named by the caller's path, as other calls name it.
    if (const auto* missing = std::get_if<InodeError::PathNotFound>(&moved.error().v);
        missing != nullptr && missing->parent == from_parent && missing->name == old_parent.name) {
      return Err{FsError(FsError::NotFound{std::string(from)})};
    }
    // The inode layer refuses to put anything in a directory's place; named as cp names it.
    if (std::holds_alternative<InodeError::IsDirectory>(moved.error().v)) {
      return Err{FsError(FsError::IsDirectory{std::string(to)})};
    }
    // A directory that only this instance holds is not put in a file's or link's place; named as
    // the service names a stored directory's move onto an existing name, so that the answer does
    // not depend on whether the directory has reached the service.
    if (std::holds_alternative<InodeError::NotDirectory>(moved.error().v)) {
      return Err{FsError(FsError::AlreadyExists{std::string(to)})};
    }
    // Either directory removed meanwhile fails as a missing one does; a switch that came in
    // between says so.
    const auto* stale = std::get_if<InodeError::Stale>(&moved.error().v);
    const bool into = stale != nullptr && stale->addr == to_parent;
    return Err{path_error(std::move(moved).error(), step, into ? to : from,
                          into ? to_parent : from_parent)};
  }
  return {};
}

Result<void, FsError> KivoFs::cp(std::string_view src, std::string_view dst, bool recursive) const {
  // The source stays held until the copy has ended.
  Resolved source = KIVO_TRY(walk_path(src, true));
  if (source.attr.kind != data::EntryKind::Dir) {
    // A copy onto the same file, by any path, changes nothing and writes nothing: a write of what
    // was read would bring the file back after a racing removal or move took its name.
    if (auto target = walk_path(dst, true);
        target.ok() && target->handle.ino() == source.handle.ino()) {
      return {};
    }
    std::vector<std::uint8_t> content = KIVO_TRY(read_file(src));
    return write_file(dst, content);
  }
  if (!recursive) return Err{FsError(FsError::IsDirectory{std::string(src)})};
  // A copy into its own subtree would find its own copies in later listings and
  // never end.
  if (lies_below(*this, source.real, dst)) {
    return Err{
        invalid_argument(fmt::format("cannot copy '{}' into its own subtree '{}'", src, dst))};
  }
  // Last in, first out: each directory is made, then listed; its subdirectories
  // wait here.
  std::vector<std::pair<std::string, std::string>> work{{std::string(src), std::string(dst)}};
  while (!work.empty()) {
    auto [from, to] = std::move(work.back());
    work.pop_back();
    KIVO_TRY(mkdir_one(to));
    auto entries = KIVO_TRY(read_dir(from));
    for (const auto& [name, kind] : entries) {
      std::string child_from = join_path(from, name);
      std::string child_to = join_path(to, name);
      switch (kind) {
        case data::EntryKind::Symlink: {
          std::string target = KIVO_TRY(readlink(child_from));
          KIVO_TRY(symlink(target, child_to));
          break;
        }
        case data::EntryKind::Dir:
          work.emplace_back(std::move(child_from), std::move(child_to));
          break;
        case data::EntryKind::File: {
          std::vector<std::uint8_t> content = KIVO_TRY(read_file(child_from));
          KIVO_TRY(write_file(child_to, content));
          break;
        }
      }
    }
  }
  return {};
}

}  // namespace kivo::core
