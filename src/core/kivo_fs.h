#pragma once
// KivoFs: the path layer of one file-system instance. It owns the instance's KivoLL, turns
// absolute paths into inodes by walking them component by component (following symbolic links by
// rewriting the path and starting over at the root), and composes the inode operations into
// whole-file reads and directory listings.
//
// Every directory a walk searches stays held: `held_` (a HeldHandles map) keeps one counted
// handle per such directory, so repeated walks find their records without making them again,
// until the inode layer invalidates that inode (KivoFs::invalidate, which the KivoLL calls on any
// thread, never under one of its locks) or the KivoFs goes. Walks take no lock of the path layer:
// the held map is a concurrent map with per-shard locks, and a handle removed from it is released
// after its shard lock is given up. The path layer's only locks are its name locks (lock_names),
// which order the writes, appends, directory making and moves of one name, whatever path reached
// it.
// All operations block and may run on many threads at once.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kivo_ll.h"
#include "core/normal_path.h"
#include "data/errors.h"
#include "support/mutex.h"
#include "support/read_mostly_lock.h"
#include "support/result.h"
#include "support/sharded_map.h"

namespace kivo::core {

using data::FsError;

// Link substitutions one resolution makes at most; the next one fails with a symlink loop.
inline constexpr int kMaxSymlinkRestarts = 31;
// Walks through links made again because a link followed was replaced meanwhile; a path whose
// links keep changing gets the last walk's answer.
inline constexpr int kLinkRechecks = 8;
// The longest symbolic-link target, in bytes.
inline constexpr std::uint64_t kMaxSymlinkTarget = 4096;
// The largest read read_file asks for at once.
inline constexpr std::uint32_t kReadChunk = 4U << 20;
// The trace target of the path layer's spans: the inode layer's, whose operations they wrap.
inline constexpr std::string_view kFsTarget = "kivo_core::kivo_ll";

// A resolved path: a counted handle on the final inode (the caller's to release), its attributes
// and the real path walked (links substituted).
struct Resolved {
  InodeHandle handle;
  InodeAttr attr;
  std::string real;
};

// The directory holding a path's last component, resolved with links followed, and that name.
struct ResolvedParent {
  InodeHandle handle;
  InodeAttr attr;
  std::string name;
  std::string real;  // the parent's path as the walk reached it, links followed
};

// The strict normaliser: the components of an absolute path, "." dropped and ".." taking away
// the component before it. Fails for a path that is empty or does not begin with "/", for ".."
// at the root, and for a component that is not valid UTF-8.
support::Result<std::vector<std::string>, FsError> normalize_components(std::string_view path);
// The lenient one behind the add-on's synchronous resolvePath: ".." at the root is ignored.
support::Result<std::vector<std::string>, FsError> normalize_path(std::string_view path);
// The components of a path as written, between runs of "/", in order: "" and "." dropped, ".."
// kept, nothing checked; views into `path`.
std::vector<std::string_view> plain_components(std::string_view path);

class KivoFs {
 public:
  // Asked on every step of the full walk; changed only when a directory is first held or
  // invalidated.
  using HeldHandles = support::ShardedMap<std::uint64_t, InodeHandle, std::hash<std::uint64_t>,
                                          std::equal_to<std::uint64_t>, support::ReadMostlyLock>;
  // Only create can make one.
  class Key {
    friend class KivoFs;
    Key() = default;
  };
  KivoFs(Key, KivoLL ll, std::shared_ptr<HeldHandles> held);

  // Builds the KivoLL with an invalidator over the held handles, and takes a handle on the root.
  static support::Result<std::shared_ptr<KivoFs>, FsError> create(data::FsConfig config,
                                                                  KivoLLEnv env = {});
  // Releases every held handle and the root before the KivoLL goes.
  ~KivoFs();
  KivoFs(const KivoFs&) = delete;
  KivoFs& operator=(const KivoFs&) = delete;

  const KivoLL& ll() const { return ll_; }

  support::Result<Resolved, FsError> walk_path(std::string_view path, bool follow) const;
  // walk_path following (or not) a final link; the real path is dropped.
  support::Result<std::pair<InodeHandle, InodeAttr>, FsError> resolve_path(
      std::string_view path) const;
  support::Result<std::pair<InodeHandle, InodeAttr>, FsError> resolve_path_nofollow(
      std::string_view path) const;
  // No kind test is made on the parent.
  support::Result<ResolvedParent, FsError> resolve_parent(std::string_view path) const;
  // The whole file: opened with no flags, read in chunks of at most kReadChunk up to the file's
  // size after the open (so a conflicted file is read to the end of its rendering, not to its
  // tree entry's size), stopping at a short read. The size bounds how far it reads, never what
  // it reserves: a tree entry's size is the service's word, and a lie yields the real content.
  support::Result<std::vector<std::uint8_t>, FsError> read_file(std::string_view path) const;
  // The attributes of what the path names (getattr of the resolved inode), following a final
  // link or not.
  support::Result<InodeAttr, FsError> stat(std::string_view path, bool follow) const;
  // read_file, in a buffer of exactly its length.
  support::Result<std::vector<std::uint8_t>, FsError> read_path(std::string_view path) const;
  // read_path's bytes, shared with the blob cache where the file is read by its blob's id (a
  // clean stored file whose path is bound), read_file's buffer handed over otherwise.
  support::Result<data::SharedBytes, FsError> read_shared(std::string_view path) const;
  // The directory's entries (name and kind) in listing order.
  support::Result<std::vector<std::pair<std::string, data::EntryKind>>, FsError> read_dir(
      std::string_view path) const;
  // The names of read_dir's entries, in the same order.
  support::Result<std::vector<std::string>, FsError> readdir(std::string_view path) const;

  // The target of the link the path names (a link in the last component is not followed), as
  // stored; "not a symlink" for anything else.
  support::Result<std::string, FsError> readlink(std::string_view path) const;
  // The path with every link substituted and ".", ".." and repeated "/" gone.
  support::Result<std::string, FsError> realpath(std::string_view path) const;
  // Removes a file or link (never what a final link points to), or with `recursive` a whole
  // directory tree (remove_tree). With `force` a missing path is success.
  support::Result<void, FsError> rm(std::string_view path, bool recursive, bool force) const;
  // Depth first: a directory's files and links in listing order, then its subdirectories, the
  // last listed first, each one whole; the directory itself after everything beneath it. The
  // first failure ends the walk; what was removed stays removed.
  support::Result<void, FsError> remove_tree(std::string_view root) const;
  // The permission or the times of what `path` leads to (a final link followed), set under its
  // name's lock: a link made over the name or a move of it meanwhile runs wholly before or after.
  support::Result<void, FsError> setattr(std::string_view path, std::optional<std::uint32_t> mode,
                                         std::optional<WallTime> atime,
                                         std::optional<WallTime> mtime) const;
  // Makes a link at `link_path` (its last component taken as a name) holding `target` verbatim.
  support::Result<void, FsError> symlink(std::string_view target, std::string_view link_path) const;
  // Moves the entry `from` names (a final link itself) to `to`; only the parents are resolved.
  // A move between two repositories is refused (by the inode layer) before anything is sent.
  support::Result<void, FsError> rename(std::string_view from, std::string_view to) const;
  // Copies a file's content, or with `recursive` a directory tree (directories made one at a
  // time, files read and written whole, links made again with their targets). A directory is
  // never copied into its own subtree: that is refused before anything is made.
  support::Result<void, FsError> cp(std::string_view src, std::string_view dst,
                                    bool recursive) const;
  // Hard links do not exist here: always Unsupported("hard links"); neither path is looked at.
  support::Result<void, FsError> link(std::string_view existing, std::string_view new_path) const;

  // Replaces the file's content (truncating it first), or creates the file (mode 0644) and every
  // missing directory above it. What was done before a failure stays done. Whole-file writes and
  // appends to one file run one after another (lock_names), so concurrent ones never mix their
  // bytes and every append lands.
  support::Result<void, FsError> write_file(std::string_view path,
                                            std::span<const std::uint8_t> bytes) const;
  // Writes at the end the resolution reported; a missing file is made as by write_file.
  support::Result<void, FsError> append_file(std::string_view path,
                                             std::span<const std::uint8_t> bytes) const;
  support::Result<void, FsError> mkdir(std::string_view path, bool recursive) const;
  // One directory (mode 0755); "path already exists" for any existing name, a link that points
  // nowhere included.
  support::Result<void, FsError> mkdir_one(std::string_view path) const;
  // Every missing directory of the path (mode 0755), in one walk down; an existing directory (or
  // a link to one) is success, any other existing name "path already exists". The directories on
  // the way stay held.
  support::Result<void, FsError> mkdir_all(std::string_view path) const;

  // The inode layer's change operations, arguments and results passed through unchanged.
  support::Result<std::pair<protocol::ChangeId, protocol::CommitId>, InodeError> current_change(
      std::string_view org, std::string_view repo) const {
    return ll_.current_change(org, repo);
  }
  support::Result<std::vector<data::ChangeListEntry>, InodeError> list_changes(
      std::string_view org, std::string_view repo, std::uint64_t limit) const {
    return ll_.list_changes(org, repo, limit);
  }
  support::Result<protocol::ChangeId, InodeError> new_change(
      std::string_view org, std::string_view repo, const protocol::RepoTarget& rev) const {
    return ll_.new_change(org, repo, rev);
  }
  support::Result<protocol::ChangeId, InodeError> edit_change(
      std::string_view org, std::string_view repo, const protocol::RepoTarget& rev) const {
    return ll_.edit_change(org, repo, rev);
  }

  // Keeps `handle` as n's held handle unless n is held already (then `handle` is released).
  void hold_handle(std::uint64_t n, InodeHandle handle) const;
  // Inode(n): drops n's held handle. Entry: nothing.
  void invalidate(const Invalidation& invalidation) const { invalidate(*held_, invalidation); }
  static void invalidate(HeldHandles& held, const Invalidation& invalidation);

  std::size_t held_count() const { return held_->size(); }
  bool is_held(std::uint64_t n) const { return held_->contains(n); }

 private:
  // What a name lock is keyed by: the directory that holds the name, by its inode number after
  // every link on the way to it is followed, and the name, so that one name reached through two
  // paths has one key. `dir` is 0 where no directory holds the name (its parent does not resolve):
  // then `name` is the path's lexical form.
  struct NameKey {
    std::uint64_t dir = 0;
    std::string name;
    auto operator<=>(const NameKey&) const = default;
  };
  // The key of the name `path` names. `follow`: a final link is followed to the name it points at
  // when that exists (writes change the file a link leads to); otherwise the name itself is keyed.
  // A failure of the service met on the way ends the keying with it.
  support::Result<NameKey, FsError> name_key(std::string_view path, bool follow) const;

  // Name locks held, released when this goes. Whole-file writes, appends, directory making and
  // moves hold the locks of the names they look up and change for their whole run: an append is
  // two inode steps (size, then write at it), and one interleaved with another append, a
  // whole-file write or a move onto its name would put two appends at one offset, write past a
  // new content's end, or write over a file just moved there.
  class NameLocks {
   public:
    NameLocks() = default;
    NameLocks(NameLocks&&) = default;
    NameLocks& operator=(NameLocks&& other) noexcept {
      if (this != &other) {
        unlock();
        keys_ = std::move(other.keys_);
        held_ = std::move(other.held_);
      }
      return *this;
    }
    ~NameLocks() { unlock(); }
    // The set of locks is known only at run time: not checked by the analysis.
    void unlock() NO_THREAD_SAFETY_ANALYSIS;
    const std::vector<NameKey>& keys() const { return keys_; }

   private:
    friend class KivoFs;
    std::vector<NameKey> keys_;                          // sorted, each once
    std::vector<std::shared_ptr<support::Mutex>> held_;  // their locks, locked
  };
  // Locks the names of `paths` (each keyed as name_key with `follow`), every key once and in key
  // order, so that two operations locking overlapping names never wait for each other in a
  // cycle. A path's name may move between keying and locking (a directory above it moved or
  // replaced): the keys are taken again under the locks, and the locking is redone until they
  // hold (the last attempt's keys are kept when they keep changing).
  // A failure of the service met while keying is the caller's.
  support::Result<NameLocks, FsError> lock_names(std::initializer_list<std::string_view> paths,
                                                 bool follow) const;
  // The names of `paths` locked (final links not followed) and their parents resolved under the
  // locks. A name keyed while its directory was missing is locked by its path; when its parent
  // resolves by the time it is looked for (a write made the directory meanwhile), the locks are
  // taken again by the directories found, the keys a write of those names holds (the last
  // attempt's are kept when they keep changing).
  struct LockedParents {
    NameLocks held;
    std::vector<ResolvedParent> parents;  // in the order of `paths`
  };
  support::Result<LockedParents, FsError> lock_parents(
      std::initializer_list<std::string_view> paths) const;
  // The locks of `keys`, taken in key order, each key once.
  NameLocks lock_keys(std::vector<NameKey> keys) const NO_THREAD_SAFETY_ANALYSIS;
  // The lock of one key, made when no one holds it.
  std::shared_ptr<support::Mutex> name_lock(const NameKey& key) const EXCLUDES(name_locks_mu_);
  // The lock of the name a whole-file write or append changes. A name whose parent is missing is
  // first given its parent directories (mkdir_all), outside any lock: making a directory locks
  // that directory's name, and no lock is taken while another is held but in key order. A
  // failure to make them is the write's.
  // `made` is set to the directory that holds the name when this call made it.
  support::Result<NameLocks, FsError> lock_for_write(std::string_view path,
                                                     std::optional<InodeHandle>& made) const;
  // mkdir_all, and the path's last directory when the walk made any of them.
  support::Result<std::optional<InodeHandle>, FsError> make_dirs(std::string_view path) const;
  // A whole-file write of the last name of `path` in `dir`, the directory lock_for_write made for
  // it, wherever that lies by now, under the name's lock.
  support::Result<void, FsError> write_in_made(const InodeHandle& dir, std::string_view path,
                                               std::span<const std::uint8_t> bytes) const;

  // Under the name's lock. `parent_missing` is set when the directory holding the name is gone
  // (removed since lock_for_write made it): the caller makes it again and retries.
  support::Result<void, FsError> write_file_unlocked(std::string_view path,
                                                     std::span<const std::uint8_t> bytes,
                                                     bool& parent_missing) const;
  // One resolution and one inode operation (replace_content, or create with the content).
  support::Result<void, FsError> write_file_once(std::string_view path,
                                                 std::span<const std::uint8_t> bytes,
                                                 bool& parent_missing) const;

  // One pass over a path's names that the inode layer answers from their records, in one call
  // (KivoLL::peek_path), with no handle counted or held on the way: how many directories at its
  // head (all but the last component) are so answered, every one above each answered the same
  // way, the deepest one's attributes, and what the last component names when every directory
  // above it is (none when it needs the full walk: a name not bound yet, a link to follow).
  using PathPeek = PeekedPath;
  PathPeek peek_path(const NormalPath& components, bool follow, bool leaf) const;

  // A counted handle on the deepest directory of a peek, with its attributes and how many
  // components it took. None when not even the first is bound, or it is gone since.
  struct BoundHead {
    InodeHandle handle;
    InodeAttr attr;
    std::size_t count = 0;
  };
  std::optional<BoundHead> hold_head(const PathPeek& peek) const;

  // walk_path of `path`, already split into `components`, starting from the head a peek of them
  // found (so a path the peek did not answer is not peeked twice). The real path is left empty
  // unless `real` asks for it.
  support::Result<Resolved, FsError> walk_peeked(std::string_view path,
                                                 const NormalPath& components, const PathPeek& peek,
                                                 bool follow, bool real) const;

  // A link a walk followed: where it was bound and what it held.
  struct FollowedLink {
    std::uint64_t dir = 0;
    std::string name;
    std::uint64_t ino = 0;
    std::string target;
  };
  // One walk of walk_peeked, noting every link it followed in `followed`.
  support::Result<Resolved, FsError> walk_once(std::string_view path, const NormalPath& components,
                                               const PathPeek& peek, bool follow, bool real,
                                               std::vector<FollowedLink>& followed) const;
  // Whether every link in `followed` is still bound where the walk found it, with its target.
  bool still_bound(const std::vector<FollowedLink>& followed) const;

  // read_file of a clean stored file the peek found: its blob read by id through `ReadPeeked`
  // (KivoLL::read_peeked, or read_peeked_shared for the bytes shared with the blob cache), no
  // handle taken and no open made. None when the full path is needed.
  template <class Bytes, auto ReadPeeked>
  std::optional<support::Result<Bytes, FsError>> read_bound(const NormalPath& names,
                                                            const PathPeek& peek) const;
  // read_file past read_bound: the walk from the peek's head, an open and reads.
  support::Result<std::vector<std::uint8_t>, FsError> read_walked(std::string_view path,
                                                                  const NormalPath& components,
                                                                  const PathPeek& peek) const;

  // The inode layer's lookup of one name, in its "lookup" span.
  support::Result<std::pair<InodeHandle, InodeAttr>, InodeError> lookup_child(
      const InodeHandle& dir, std::string_view name) const;

  // Unlinks or removes the directory `path` names, through its parent.
  support::Result<void, FsError> unlink_path(std::string_view path) const;
  support::Result<void, FsError> rmdir_path(std::string_view path) const;

  // What a path operation was doing when the inode layer refused it, in the caller's words.
  struct Step {
    std::string_view verb;  // "remove", "make", "link", "move", "write", "change"
    std::string_view path;
    std::string_view to = {};    // a move's new path
    std::uint64_t switches = 0;  // ll_.resets_begun() when the operation began
  };
  // The error of an inode operation of `step` on the name `at` names (the step's path unless
  // given), in the directory `parent` resolved from it (0: none), naming that path as a walk
  // names it, never an inode. A name gone is "path not found", a directory still holding names
  // "directory not empty". A record found stale was detached meanwhile: by a change switch when
  // one began since the operation did (the step was not made), else by a removal or a
  // replacement, which is the name gone; a parent removed so that `at` no longer resolves is its
  // missing parent, as if the call had come after the removal. A step on the fixed levels of the
  // tree (the root, organisations, repository roots) says what it met there and keeps the inode
  // layer's refusal. Errors that carry their own words (the service's, faults, unmounted
  // repositories) are returned as they are.
  FsError path_error(InodeError e, const Step& step) const {
    return path_error(std::move(e), step, step.path, 0);
  }
  FsError path_error(InodeError e, const Step& step, std::string_view at,
                     std::uint64_t parent) const;

  KivoLL ll_;
  InodeHandle root_;
  const std::shared_ptr<HeldHandles> held_;  // shared with the KivoLL's invalidator

  mutable support::Mutex name_locks_mu_;
  // Key to the lock of the operations running on it; expired entries are pruned as the map grows.
  mutable std::map<NameKey, std::weak_ptr<support::Mutex>> name_locks_ GUARDED_BY(name_locks_mu_);
  mutable std::size_t name_locks_prune_at_ GUARDED_BY(name_locks_mu_) = 64;
};

}  // namespace kivo::core
