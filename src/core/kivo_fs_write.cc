// KivoFs: directories made by path, and whole-file writes and appends.
//
// Each operation composes resolutions with inode operations; a path may change between its steps
// (another task creating the same name), and what then happens is the inode layer's answer.
// Whole-file writes and appends to one name, and the making of a directory there, hold the
// name's lock (lock_names), so they do not interleave with each other. Every handle taken here is
// released before the operation returns, except the directories that mkdir_all searched or made,
// which stay held as a walk's do.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "core/kivo_fs.h"
#include "protocol/modes.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using support::Err;
using support::Result;

namespace {

constexpr std::uint32_t kDirMode = protocol::file_mode::kDirPerm;
constexpr std::uint32_t kFileMode = protocol::file_mode::kFilePerm;
// How often a whole-file write resolves its path: a name detached under it is followed again,
// and a parent removed under it is made again.
constexpr int kWriteAttempts = 3;
// How often a name's lock is taken again when the name moved between keying and locking.
constexpr int kLockAttempts = 8;

bool is_not_found(const FsError& e) { return std::holds_alternative<FsError::NotFound>(e.v); }

// The repository-relative part of a walked path "/org/repo/a/b": "a/b", "" at the root.
std::string repo_relative(std::string_view real) {
  std::size_t at = 0;
  for (int skipped = 0; skipped < 3; ++skipped) {
    at = real.find('/', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  std::string_view rest = real.substr(at);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

// A call to the service that failed (after its retries): the failure is the service's, not the
// name's, and every later step of the operation would meet it again, each after its own retries.
bool is_service_failure(const FsError& e) {
  const auto* inode = std::get_if<InodeError>(&e.v);
  const auto* data = inode != nullptr ? std::get_if<data::DataError>(&inode->v) : nullptr;
  return data != nullptr && data->source() != nullptr;
}

FsError already_exists(std::string_view path) {
  return FsError(FsError::AlreadyExists{std::string(path)});
}

}  // namespace

Result<KivoFs::NameKey, FsError> KivoFs::name_key(std::string_view path, bool follow) const {
  if (follow) {
    // An existing name is keyed where the walk ended: a link to a file and the file's own path
    // share one key.
    auto resolved = walk_path(path, true);
    if (resolved.ok() && resolved->attr.parent) {
      const std::string_view real = resolved->real;
      return NameKey{*resolved->attr.parent, std::string(real.substr(real.rfind('/') + 1))};
    }
    if (!resolved.ok() && is_service_failure(resolved.error())) {
      return Err{std::move(resolved).error()};
    }
  }
  auto parent = resolve_parent(path);
  if (parent.ok()) return NameKey{parent->handle.ino(), std::move(parent->name)};
  if (is_service_failure(parent.error())) return Err{std::move(parent).error()};
  // Every operation on such a name fails or makes its parent first; the lock only has to exist.
  NameKey key;
  if (auto components = normalize_components(path); components.ok()) {
    for (const std::string& c : components.value()) key.name += "/" + c;
  } else {
    key.name = std::string(path);
  }
  return key;
}

void KivoFs::NameLocks::unlock() {
  while (!held_.empty()) {
    held_.back()->unlock();
    held_.pop_back();
  }
  keys_.clear();
}

std::shared_ptr<support::Mutex> KivoFs::name_lock(const NameKey& key) const {
  support::MutexLock guard(name_locks_mu_);
  if (name_locks_.size() >= name_locks_prune_at_) {
    std::erase_if(name_locks_, [](const auto& entry) { return entry.second.expired(); });
    name_locks_prune_at_ = std::max<std::size_t>(64, 2 * name_locks_.size());
  }
  std::weak_ptr<support::Mutex>& slot = name_locks_[key];
  std::shared_ptr<support::Mutex> lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<support::Mutex>();
    slot = lock;
  }
  return lock;
}

KivoFs::NameLocks KivoFs::lock_keys(std::vector<NameKey> keys) const {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  NameLocks out;
  out.held_.reserve(keys.size());
  for (const NameKey& key : keys) {
    std::shared_ptr<support::Mutex> lock = name_lock(key);
    lock->lock();
    out.held_.push_back(std::move(lock));
  }
  out.keys_ = std::move(keys);
  return out;
}

Result<KivoFs::NameLocks, FsError> KivoFs::lock_names(std::initializer_list<std::string_view> paths,
                                                      bool follow) const {
  auto keys_of = [&]() -> Result<std::vector<NameKey>, FsError> {
    std::vector<NameKey> keys;
    keys.reserve(paths.size());
    for (std::string_view path : paths) keys.push_back(KIVO_TRY(name_key(path, follow)));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  };
  std::vector<NameKey> keys = KIVO_TRY(keys_of());
  for (int attempt = 1;; ++attempt) {
    NameLocks held = lock_keys(keys);
    // A directory on the way moved or replaced between keying and locking: the lock taken is
    // another name's.
    std::vector<NameKey> now = KIVO_TRY(keys_of());
    if (now == held.keys() || attempt == kLockAttempts) return held;
    keys = std::move(now);
  }
}

Result<KivoFs::LockedParents, FsError> KivoFs::lock_parents(
    std::initializer_list<std::string_view> paths) const {
  for (int attempt = 1;; ++attempt) {
    LockedParents out;
    out.held = KIVO_TRY(lock_names(paths, false));
    std::vector<NameKey> found;
    found.reserve(paths.size());
    for (std::string_view path : paths) {
      ResolvedParent parent = KIVO_TRY(resolve_parent(path));
      found.push_back(NameKey{parent.handle.ino(), parent.name});
      out.parents.push_back(std::move(parent));
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found == out.held.keys() || attempt == kLockAttempts) return out;
    // The locks go with `out` before they are taken again: none is taken while one is held.
  }
}

Result<KivoFs::NameLocks, FsError> KivoFs::lock_for_write(std::string_view path,
                                                          std::optional<InodeHandle>& made) const {
  // A write through a link that leads nowhere makes its file in the link's place, having found
  // the link's target missing: that target's name is locked too, or a directory made there
  // meanwhile would be seen (through the link) before the write took the link's place.
  auto lock = [&]() -> Result<NameLocks, FsError> {
    NameLocks held = KIVO_TRY(lock_names({path}, true));
    auto found = resolve_path(path);
    if (!found.ok() && is_service_failure(found.error())) return Err{std::move(found).error()};
    if (found.ok() || !is_not_found(found.error())) return held;
    auto target = readlink(path);
    if (!target.ok() || target->empty()) return held;
    std::string at;
    if (target->front() == '/') {
      at = std::move(target).value();
    } else {
      const std::string_view dir = path.substr(0, path.find_last_not_of('/') + 1);
      at = std::string(dir.substr(0, dir.rfind('/') + 1)) + *target;
    }
    held.unlock();
    return lock_names({path, at}, true);
  };
  NameLocks held = KIVO_TRY(lock());
  if (held.keys().front().dir != 0) return held;
  held.unlock();
  // A path with a parent gets its missing directories; "/" itself is left to resolve_parent,
  // which refuses it. Only a missing parent is made: any other failure of the parent's
  // resolution is the write's own.
  const std::size_t last = path.find_last_not_of('/');
  if (last != std::string_view::npos) {
    const std::size_t slash = path.rfind('/', last);
    if (slash != std::string_view::npos && slash > 0) {
      auto parent = resolve_parent(path);
      if (!parent.ok() && is_service_failure(parent.error())) return Err{std::move(parent).error()};
      if (!parent.ok() && is_not_found(parent.error())) {
        // A racing removal may take a directory on the way while they are made: they are made
        // again from where the path leads then, as for a write that came after the removal.
        for (int attempt = 1;; ++attempt) {
          auto dirs = make_dirs(path.substr(0, slash));
          if (dirs.ok()) {
            made = std::move(dirs).value();
            break;
          }
          if (!is_not_found(dirs.error()) || attempt == kWriteAttempts) {
            return Err{std::move(dirs).error()};
          }
        }
      }
    }
  }
  return lock();
}

Result<void, FsError> KivoFs::write_file(std::string_view path,
                                         std::span<const std::uint8_t> bytes) const {
  for (int attempt = 1;; ++attempt) {
    std::optional<InodeHandle> made;
    NameLocks held = KIVO_TRY(lock_for_write(path, made));
    bool parent_missing = false;
    auto written = write_file_unlocked(path, bytes, parent_missing);
    // The directories this write made left the path before its file was made (a move of one of
    // them or of one above): the file goes where they went, as if the write had come before the
    // move. Made again at the path, they would stay behind empty where they went.
    if (parent_missing && made) {
      held.unlock();
      if (auto in_made = write_in_made(*made, path, bytes); in_made.ok()) return in_made;
    }
    if (!parent_missing || attempt == kWriteAttempts) return written;
  }
}

Result<void, FsError> KivoFs::write_in_made(const InodeHandle& dir, std::string_view path,
                                            std::span<const std::uint8_t> bytes) const {
  const std::vector<std::string> components = KIVO_TRY(normalize_components(path));
  if (components.empty()) return Err{FsError(FsError::NotFound{std::string(path)})};
  const std::string& name = components.back();
  const NameLocks held = lock_keys({NameKey{dir.ino(), name}});
  auto found = lookup_child(dir, name);
  if (found.ok()) {
    if (found->second.kind == data::EntryKind::Dir) {
      return Err{FsError(FsError::IsDirectory{std::string(path)})};
    }
    auto replaced = ll_.replace_content(found->first, bytes);
    if (!replaced.ok()) return Err{FsError(std::move(replaced).error())};
    return {};
  }
  if (!std::holds_alternative<InodeError::PathNotFound>(found.error().v)) {
    return Err{FsError(std::move(found).error())};
  }
  auto created = [&] {
    trace::Span span =
        KIVO_SPAN(trace::Level::Debug, kFsTarget, "create", trace::field("name", name),
                  trace::field("mode", kFileMode), trace::field("parent_ino", dir.ino()));
    trace::EnterGuard entered = span.enter();
    return ll_.create(dir, name, kFileMode, bytes);
  }();
  if (!created.ok()) return Err{FsError(std::move(created).error())};
  return {};
}

Result<void, FsError> KivoFs::write_file_unlocked(std::string_view path,
                                                  std::span<const std::uint8_t> bytes,
                                                  bool& parent_missing) const {
  // A file found stale was detached between its resolution and the write: its name was removed
  // or replaced, or the repository switched to another change. The path is resolved again, so
  // the write lands where the name leads now; only a name that keeps changing under it fails.
  const Step step{"write", path, {}, ll_.resets_begun()};
  for (int attempt = 1;; ++attempt) {
    auto written = write_file_once(path, bytes, parent_missing);
    if (written.ok()) return written;
    auto* inode = std::get_if<InodeError>(&written.error().v);
    if (inode == nullptr) return written;
    if (attempt == kWriteAttempts || !std::holds_alternative<InodeError::Stale>(inode->v)) {
      return Err{path_error(std::move(*inode), step)};
    }
  }
}

Result<void, FsError> KivoFs::write_file_once(std::string_view path,
                                              std::span<const std::uint8_t> bytes,
                                              bool& parent_missing) const {
  // Read before the lookup: a switch after it fails the create as stale, and the write looks again.
  const std::uint64_t resets = ll_.repo_resets();
  auto found = resolve_path(path);
  if (found.ok()) {
    auto [h, attrs] = std::move(found).value();
    if (attrs.kind == data::EntryKind::Dir) {
      return Err{FsError(FsError::IsDirectory{std::string(path)})};
    }
    // One operation of the inode layer: the old content is neither read nor seen emptied.
    auto replaced = ll_.replace_content(h, bytes);
    if (!replaced.ok()) return Err{FsError(std::move(replaced).error())};
    return {};
  }
  if (!is_not_found(found.error())) return Err{std::move(found).error()};

  auto parent = resolve_parent(path);
  if (!parent.ok()) {
    parent_missing = is_not_found(parent.error());
    return Err{std::move(parent).error()};
  }
  // The file is made with its content, in one operation.
  auto created = [&] {
    trace::Span span = KIVO_SPAN(
        trace::Level::Debug, kFsTarget, "create", trace::field("name", parent->name),
        trace::field("mode", kFileMode), trace::field("parent_ino", parent->handle.ino()));
    trace::EnterGuard entered = span.enter();
    return ll_.create(parent->handle, parent->name, kFileMode, bytes,
                      WalkedPlace{resets, repo_relative(parent->real)});
  }();
  if (!created.ok()) return Err{FsError(std::move(created).error())};
  return {};
}

Result<void, FsError> KivoFs::append_file(std::string_view path,
                                          std::span<const std::uint8_t> bytes) const {
  const Step step{"append to", path, {}, ll_.resets_begun()};
  for (int attempt = 1;; ++attempt) {
    std::optional<InodeHandle> made;
    NameLocks held = KIVO_TRY(lock_for_write(path, made));
    // Resolved under the lock: the size it reports includes every append that went before.
    auto found = resolve_path(path);
    if (!found.ok()) {
      if (!is_not_found(found.error())) return Err{std::move(found).error()};
      bool parent_missing = false;
      auto written = write_file_unlocked(path, bytes, parent_missing);
      // As in write_file: the file goes where the directories made for it went.
      if (parent_missing && made) {
        held.unlock();
        if (auto in_made = write_in_made(*made, path, bytes); in_made.ok()) return in_made;
      }
      if (!parent_missing || attempt == kWriteAttempts) return written;
      continue;
    }
    auto [h, attrs] = std::move(found).value();
    if (attrs.kind == data::EntryKind::Dir) {
      return Err{FsError(FsError::IsDirectory{std::string(path)})};
    }
    if (bytes.empty()) return {};
    // The inode layer has no append mode: the bytes go at the content's end. The resolution's
    // size is the tree entry's, which for a conflicted file is not the size of the text it shows.
    // A file removed or replaced after its resolution (an unlink does not take the name's lock)
    // is stale: the append goes where the name leads now, as if it had come after the removal.
    auto stale = [&](const InodeError& e) {
      return std::holds_alternative<InodeError::Stale>(e.v) && attempt < kWriteAttempts;
    };
    auto now = ll_.getattr(h);
    if (!now.ok()) {
      if (stale(now.error())) continue;
      return Err{path_error(std::move(now).error(), step)};
    }
    auto written = ll_.write(h, now.value().size, bytes);
    if (!written.ok()) {
      if (stale(written.error())) continue;
      return Err{path_error(std::move(written).error(), step)};
    }
    return {};
  }
}

Result<void, FsError> KivoFs::setattr(std::string_view path, std::optional<std::uint32_t> mode,
                                      std::optional<WallTime> atime,
                                      std::optional<WallTime> mtime) const {
  // Resolved under the lock: a file replaced by a link meanwhile is not changed after it went,
  // the link is followed instead.
  const Step step{"change", path, {}, ll_.resets_begun()};
  const NameLocks held = KIVO_TRY(lock_names({path}, true));
  for (int attempt = 1;; ++attempt) {
    auto [handle, attr] = KIVO_TRY(resolve_path(path));
    auto done = ll_.setattr(handle, mode, std::nullopt, atime, mtime);
    if (done.ok()) return {};
    // Retired after its resolution (a move of its directory where the rules cover it): the
    // path is looked up again, as a write's is.
    if (!std::holds_alternative<InodeError::Stale>(done.error().v) || attempt == kWriteAttempts) {
      return Err{path_error(std::move(done).error(), step)};
    }
  }
}

Result<void, FsError> KivoFs::mkdir(std::string_view path, bool recursive) const {
  return recursive ? mkdir_all(path) : mkdir_one(path);
}

Result<void, FsError> KivoFs::mkdir_one(std::string_view path) const {
  // Under the name's lock, as a whole-file write looks for its name and makes the file: a write
  // that found the name missing has made its file before this looks, or finds the directory
  // made here, instead of both making their own and both succeeding.
  const Step step{"make", path, {}, ll_.resets_begun()};
  const NameLocks held = KIVO_TRY(lock_names({path}, true));
  // The name itself, a final link not followed: a link that points nowhere is a name all the
  // same, and a directory made under it would stay hidden behind the link.
  auto found = resolve_path_nofollow(path);
  if (found.ok()) return Err{already_exists(path)};
  if (!is_not_found(found.error())) return Err{std::move(found).error()};
  ResolvedParent parent = KIVO_TRY(resolve_parent(path));
  auto made = ll_.mkdir(parent.handle, parent.name, kDirMode);
  if (!made.ok()) {
    return Err{path_error(std::move(made).error(), step, path, parent.handle.ino())};
  }
  return {};
}

Result<void, FsError> KivoFs::mkdir_all(std::string_view path) const {
  KIVO_TRY(make_dirs(path));
  return {};
}

Result<std::optional<InodeHandle>, FsError> KivoFs::make_dirs(std::string_view path) const {
  const Step step{"make", path, {}, ll_.resets_begun()};
  const std::vector<std::string> components = KIVO_TRY(normalize_components(path));
  bool made_any = false;
  // One walk down: the directories that exist are looked up, each in the one before it, and the
  // first missing name and every one after it are made in the directory just made. Resolving
  // each prefix again from the root would cost the path's length for every component.
  InodeHandle dir = ll_.root();
  std::string prefix;
  for (const std::string& component : components) {
    prefix += '/';
    prefix += component;
    InodeHandle next;
    // A missing name is looked up again under its lock, held until it is made, as mkdir_one
    // does: a directory or file made there meanwhile, through this path or another, is found.
    // Also below a directory this call has just made: another call making the same path may be
    // making names in it already, and a second directory made under one name would replace the
    // first with all that was made below it. The directory searched is held, so its number is
    // the key however it was reached.
    NameLocks held;
    auto found = lookup_child(dir, component);
    if (!found.ok() && std::holds_alternative<InodeError::PathNotFound>(found.error().v)) {
      held = lock_keys({NameKey{dir.ino(), component}});
      found = lookup_child(dir, component);
    }
    if (found.ok()) {
      std::pair<InodeHandle, InodeAttr> child = std::move(found).value();
      if (child.second.kind == data::EntryKind::Symlink) {
        // Followed by the full walk; a link that points nowhere is an existing name too.
        auto target = resolve_path(prefix);
        if (!target.ok()) {
          if (is_not_found(target.error()) ||
              std::holds_alternative<FsError::NotDirectory>(target.error().v)) {
            return Err{already_exists(path)};
          }
          return Err{std::move(target).error()};
        }
        child = std::move(target).value();
      }
      if (child.second.kind != data::EntryKind::Dir) return Err{already_exists(path)};
      next = std::move(child.first);
    } else if (std::holds_alternative<InodeError::PathNotFound>(found.error().v)) {
      auto made = ll_.mkdir(dir, component, kDirMode);
      if (!made.ok()) return Err{path_error(std::move(made).error(), step, prefix, dir.ino())};
      next = std::move(made).value().first;
      made_any = true;
    } else {
      return Err{path_error(std::move(found).error(), step, prefix, 0)};
    }
    // Each directory searched or made on the way stays held, as a walk holds the ones it searched.
    const std::uint64_t n = dir.ino();
    hold_handle(n, std::exchange(dir, std::move(next)));
  }
  const std::uint64_t n = dir.ino();
  std::optional<InodeHandle> made;
  if (made_any) made = InodeHandle::acquire(ll_, n);
  hold_handle(n, std::move(dir));
  return made;
}

}  // namespace kivo::core
