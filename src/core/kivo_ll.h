#pragma once
// KivoLL: the inode layer of one file-system instance.
//
// All of its data lives in one KivoLLState shared behind a std::shared_ptr, made of components that
// own their data and locks (the inode table, core/inode_table.h; the bindings of names and their
// lock, core/bindings.h; the ephemeral heap and its walk, core/heap_tree.h; the repository gates,
// core/repo_gates.h; the service writer, core/repo_writer.h; the locator and the flushes,
// core/kivo_ll_locator.h and core/stored_flush.h; the log's slot, core/wal_slot.h): KivoLL is a
// copyable handle on it, every operation in progress holds a strong reference, and InodeHandles
// (and the write-ahead log's backend) hold weak ones, so dropping the last KivoLL ends the state
// even while handles are still alive. Inode numbers: the root is 1, the configured organisations
// 2, 3, ... in configuration order (an organisation whose client cannot be built still consumes
// its number), every other number is bound by the child index to its (parent, name) pair the
// first time the pair is seen and stays bound, also after the record is evicted, until unlink,
// rmdir or rename removes the pair. Numbers are never reused.
//
// Every operation blocks (it may wait for the service through KivoData) and may run on any runtime
// thread, many at once.
//
// Lock order of the state, the log, the gates and KivoData: docs/lock-order.md.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/service_client.h"
#include "core/chunk_dirs.h"
#include "core/ephemeral_heap.h"
#include "core/file_locator.h"
#include "core/inode.h"
#include "core/inode_handle.h"
#include "core/normal_path.h"
#include "core/open_flags.h"
#include "core/org_inodes.h"
#include "core/repo_writer.h"
#include "core/retained_records.h"
#include "core/stored_flush.h"
#include "data/cache_bundle.h"
#include "data/config.h"
#include "data/errors.h"
#include "data/kivo_data.h"
#include "data/kv_cache.h"
#include "data/prefetch.h"
#include "data/tree_edit.h"
#include "support/result.h"
#include "support/runtime.h"
#include "support/rwlock.h"

namespace kivo::core {

using data::InodeError;

class KivoLL;
struct KivoLLState;  // core/kivo_ll_state.h, seen only by the inode layer's own sources
class InodeTable;    // its components, core/<name>.h
class Bindings;
class HeapTree;
class RepoWriter;
class PathOids;
class RepoGates;
class RepoTimes;
class WalSlot;
class WriteWal;        // the write-ahead log, core/write_wal.h
struct KivoLLForTest;  // core/kivo_ll_for_test.h
enum class TestPoint;  // core/kivo_ll_state.h

// The first chunk of the ephemeral heap.
inline constexpr std::uint64_t kEphemeralFirstChunk = 2ULL << 30;

// One child of a directory listing: its name and full attributes.
struct DirEntry {
  std::string name;
  InodeAttr attr;
};

// What opendir returns: a snapshot of the directory's children taken at opendir. `dir` borrows
// the caller's handle on the directory, which must outlive this value; nothing is released when
// it goes.
struct DirHandle {
  std::vector<DirEntry> entries;  // in listing order
  const InodeHandle* dir = nullptr;
  std::uint64_t fh = 0;
};

// What open hands out: a counted handle on the opened inode, and the number that names this
// opening in the logs (there is no table of open files; read works from the handle).
struct OpenFile {
  InodeHandle handle;
  std::uint64_t fh = 0;
};

// A conflicted file's rendered content, shared with the "conflicts" cache.
using ConflictContent = std::shared_ptr<const data::cache::BlobBytes>;

// What create hands back: the new inode's attributes, a counted handle for the entry, a second one
// for the open file, and the number that names this opening.
struct Created {
  InodeAttr attr;
  InodeHandle entry;
  InodeHandle open;
  std::uint64_t fh = 0;
};

// Where the path layer found a new name's parent before it asked create to make the name:
// repo_resets() before its lookup, and the parent's repository-relative path as its walk reached
// it. create checks both again, for what moved or switched in between.
struct WalkedPlace {
  std::uint64_t resets = 0;
  std::string parent_path;
};

// What KivoLL::make asks of its surroundings; tests replace them.
struct KivoLLEnv {
  using MakeClient = std::function<support::Result<client::ServiceClient, client::ClientInitError>(
      const data::OrgConfig& org, const data::FsConfig& config)>;

  data::KivoDataEnv data;
  // Builds an organisation's client; unset: ServiceClient::create with the organisation's key and
  // the configuration's two addresses.
  MakeClient make_client;
  // How many records the inode table keeps after their last handle went (0: none).
  std::size_t retained_records = kRetainedRecords;
};

class KivoLL {
 public:
  // Builds the state from the configuration: KivoData, the root and one inode and client per
  // organisation, the prefetcher, the "conflicts" cache, the ephemeral directory and heap and the
  // log directory and heap. Blocks; runs in the DEBUG span `new` (the constructor's name, which
  // C++ keeps for its own `new`). `create` is the file create below.
  static support::Result<KivoLL, InodeError> make(
      data::FsConfig config, std::shared_ptr<const Invalidator> invalidator = nullptr,
      KivoLLEnv env = {});

  // The write-ahead log (core/write_wal.h) that make set up; nullptr before that. A caller that
  // keeps it keeps the log (not the state) alive.
  std::shared_ptr<WriteWal> write_log() const;

  // --- Inode table ---

  // A handle on inode 1 (span `root`).
  InodeHandle root() const;
  // The size n's record holds now; none when n has no record.
  std::optional<std::uint64_t> recorded_size(std::uint64_t n) const;
  // The configured organisations' names and numbers.
  const OrgInodes& org_inodes() const;

  // --- Lookup and listing ---

  // The child named `name` of `parent`: a new counted handle on it and a copy of its attributes.
  support::Result<std::pair<InodeHandle, InodeAttr>, InodeError> lookup(
      const InodeHandle& parent, std::string_view name) const;
  // What lookup would answer for `name` under `parent` without listing the parent or asking the
  // service (an organisation, a repository root with a record, a name bound to a live record that
  // agrees with the current trees): a copy of the record. A directory below a repository root
  // schedules its walk as lookup does. Counts no handle, so the record may go right after; none
  // when the full lookup is needed.
  std::optional<PeekedChild> peek_child(std::uint64_t parent, std::string_view name) const;
  // peek_child along the whole absolute `path` in one call (InodeTable::peek_path): the
  // directories at its head up to the first that does not answer or is no directory, then, with
  // `leaf` and every one of them answered, the last component (a link is not followed). A
  // directory path inside a repository answered whole, with no walk asked for on the way, is
  // remembered and answered in one look after (remembered_dir_path). Counts no handle; walks are
  // scheduled as peek_child schedules them.
  PeekedPath peek_path(const NormalPath& path, bool leaf) const;
  // The attributes of the directory that the path `key` (components joined by "/", at least three
  // of them: inside a repository) was found at by a peek_path under the current namespace
  // generation, read now from its record; none when not remembered, or its record is gone, stale,
  // no directory or from older trees. Schedules no walk: a path is remembered only when every
  // walk along it was asked for.
  std::optional<InodeAttr> remembered_dir_path(std::string_view key) const;
  // A counted handle on n's record when it is in the table and not stale; none otherwise. For a
  // directory peek_child found, which a walk then searches on.
  std::optional<InodeHandle> hold_live(std::uint64_t n) const;
  // The first `size` bytes of the peeked file n, whose stored blob `blob` lies in repository
  // org/repo, read by the blob's id. None when n has a log entry now (its content is then the
  // log's, which only the full read path knows) or its record no longer holds that blob.
  std::optional<support::Result<std::vector<std::uint8_t>, InodeError>> read_peeked(
      std::uint64_t n, std::string_view org, std::string_view repo,
      const protocol::ObjectIdBytes& blob, std::uint64_t size) const;
  // read_peeked, with the bytes shared with the blob cache instead of copied out of it.
  std::optional<support::Result<data::SharedBytes, InodeError>> read_peeked_shared(
      std::uint64_t n, std::string_view org, std::string_view repo,
      const protocol::ObjectIdBytes& blob, std::uint64_t size) const;
  // Every child of the directory with full attributes, in one pass.
  support::Result<DirHandle, InodeError> opendir(const InodeHandle& dir) const;
  // The handle's entries, the whole list every time.
  std::vector<DirEntry> readdir(const DirHandle& handle) const;
  // The same for a handle read once: its entries are moved out, not copied.
  std::vector<DirEntry> readdir(DirHandle&& handle) const;

  // --- Attributes and content (reads) ---

  // The inode's attributes (span `getattr`). A stored conflicted file reports the length of its
  // rendered content; when that differs from the record's size, the record takes it and the
  // invalidator hears of the inode.
  support::Result<InodeAttr, InodeError> getattr(const InodeHandle& inode) const;
  // A symbolic link's target bytes as stored, not checked as text (span `readlink`); a stored
  // link without content has the empty target.
  support::Result<std::vector<std::uint8_t>, InodeError> readlink(const InodeHandle& inode) const;
  // Makes a stored conflicted file's recorded size that of its rendered content (and tells the
  // invalidator, every time), then hands out a new counted handle and the next fh. Examines no
  // flag but TRUNC. The caller opens the span `open`.
  support::Result<OpenFile, InodeError> open(const InodeHandle& inode, OpenFlags flags) const;
  // Bytes [offset, offset + size) of the inode's current content, clipped to its end. For a
  // stored blob, size 0 means to the end of the blob. The caller opens the span `read`.
  support::Result<std::vector<std::uint8_t>, InodeError> read(const InodeHandle& inode,
                                                              std::uint64_t offset,
                                                              std::uint32_t size) const;
  // --- Writes ---

  // Puts `data` at `offset` where the inode's content lives locally (the write-ahead log for a
  // stored file, the table's local contents, or an ephemeral node); never calls the service
  // (span `write`). Returns the count written. On a read-only instance a stored file fails with
  // "mount is read-only" at once.
  support::Result<std::uint32_t, InodeError> write(const InodeHandle& inode, std::uint64_t offset,
                                                   std::span<const std::uint8_t> data) const;
  // Sets the content's length where it lives locally, like write (no span of its own).
  support::Result<void, InodeError> truncate(const InodeHandle& inode, std::uint64_t size) const;
  // The file's whole content becomes `data`, where it lives locally, in one hold of the
  // repository's gate (span `write`): a switch sees the file before or after, never emptied.
  // The old content is never read, from the log or the service.
  support::Result<void, InodeError> replace_content(const InodeHandle& inode,
                                                    std::span<const std::uint8_t> data) const;
  // Truncates when `size` is given, then changes the permission when `mode` is given: a stored
  // file whose permission turns between 0o644 and 0o755 goes to the service at once as one
  // set-mode operation with its "chmod " snapshot; times are accepted and ignored (span
  // `setattr`).
  support::Result<InodeAttr, InodeError> setattr(const InodeHandle& inode,
                                                 std::optional<std::uint32_t> mode,
                                                 std::optional<std::uint64_t> size,
                                                 std::optional<WallTime> atime,
                                                 std::optional<WallTime> mtime) const;

  // --- Mutations of names (parents inside a repository) ---
  //
  // A name whose path the ignore rules match, and every directory made by mkdir, lives only in
  // the ephemeral heap. Any other create, symlink, unlink, rmdir of a stored directory and rename
  // goes to the service at once as a RepoWriter change (core/repo_writer.h): its operations on
  // the repository's writable change (one, but for a rename that takes names along) and one
  // snapshot. The repository's upgradable WriteState hold (KivoData::writeable) is held from
  // before the fork through the rewrite of the object ids along the path, and create, symlink and
  // rename also bind their names in the inode table under it (create binds an ignored name whose
  // stored link it deleted after that change). A read-only instance refuses those with "mount is
  // read-only" before anything is changed.

  // A regular file holding `content` (sent with the create itself), opened at once (the caller
  // opens the span `create`). What the name was bound to before is replaced, as by unlink.
  // `walked`: where the caller found the parent. A switch since then fails the create as stale
  // (the repository root is not detached by it), so the caller looks the name up again in the
  // change switched to; a name tracked where the parent lay then is sent wherever it lies now.
  support::Result<Created, InodeError> create(
      const InodeHandle& parent, std::string_view name, std::uint32_t mode,
      std::span<const std::uint8_t> content = {},
      std::optional<WalkedPlace> walked = std::nullopt) const;
  // A directory; never reaches the service (span `mkdir`).
  support::Result<std::pair<InodeHandle, InodeAttr>, InodeError> mkdir(const InodeHandle& parent,
                                                                       std::string_view name,
                                                                       std::uint32_t mode) const;
  // A symbolic link to `target` (span `symlink`); what the name was bound to before is replaced,
  // as by unlink.
  support::Result<std::pair<InodeHandle, InodeAttr>, InodeError> symlink(
      const InodeHandle& parent, std::string_view name, std::string_view target) const;
  // Removes a file or symlink (span `unlink`); its buffered writes are dropped, never flushed. A
  // record still held is detached (stale): writes and truncates through it are refused.
  support::Result<void, InodeError> unlink(const InodeHandle& parent, std::string_view name) const;
  // Removes a directory (span `rmdir`): a heap directory locally when it is empty, else the
  // stored one on the service (not recursive: the service judges a non-empty one). A record still
  // held is detached (stale): nothing can be made below it any more. What the name holds is
  // removed whatever it is, unless `only_a_directory`: then a file or link found there under the
  // repository's hold is left, and the name is gone for the caller (a recursive removal that
  // emptied a directory whose name a racing call gave to a file or link).
  support::Result<void, InodeError> rmdir(const InodeHandle& parent, std::string_view name,
                                          bool only_a_directory = false) const;
  // Moves a name within one repository, the way decided by both names (core/kivo_ll_rename.cc):
  // a name the service stores, tracked or ignored, is moved there after the file's buffered
  // writes are flushed, taking along what only the heap holds below it and the local copies of
  // the files changed here whose new names the rules no longer cover; a name only the heap holds
  // moves in the heap, save what goes to the service because the rules do not cover its new name
  // (a file or link, or the files and links below a directory), and a file only the heap holds
  // moved onto a stored file the rules cover becomes that file's local copy. The moved inode
  // keeps its number and is bound to its new parent and name. A new parent in another repository
  // is refused before anything is changed. The caller opens the span `rename`.
  support::Result<void, InodeError> rename(const InodeHandle& old_parent, std::string_view old_name,
                                           const InodeHandle& new_parent,
                                           std::string_view new_name) const;

  // --- Repository switches, changes and bookmarks ---
  //
  // Each opens the repository on demand (ensure_repo) unless said otherwise. A switch (new_change,
  // edit_change) ends in reset_repo_state, so lookups below the repository root see the new
  // commit's tree afterwards.

  // Re-points the repository root at the current commit's tree and detaches everything below it:
  // bindings forgotten, buffered writes dropped, records evicted, or marked stale while held.
  // Tells the invalidator; drops the repository's ignore tracker and ephemeral tree. Fails only
  // before it has changed anything (unknown organisation, root tree not resolvable).
  support::Result<void, InodeError> reset_repo_state(std::string_view org,
                                                     std::string_view repo) const;
  // Brings the view of `settled` (repository-relative paths) in line with the change whose root
  // tree is `tree` (none: snapshots the change through `handle` for it), after a request on them
  // that had failed was found applied: the directories above each name are pointed at their new
  // trees, and the record bound at each name is let go, so the next lookup reads it there. A file
  // with buffered writes keeps its record and its writes, which its next flush carries through.
  // Under the repository's hold (RepoWriter's settle step); failures are logged.
  void settle_names(std::string_view org, std::string_view repo, data::WriteHandle& handle,
                    const protocol::TreeId* tree, const std::vector<std::string>& settled) const;
  // Whether a request of uncertain outcome on the change the file's repository writes to touches
  // the file's path: a call that would be a local no-op on it must still be sent.
  bool in_doubt(std::uint64_t n) const;
  // How many repository resets have ended (of any repository): read before a path is looked up,
  // given to create (WalkedPlace), which refuses the name as stale when a reset came in between.
  std::uint64_t repo_resets() const;
  // How many repository resets have begun to detach records (of any repository): read when a
  // call begins, a later count says that a record the call finds stale may be a switch's doing.
  std::uint64_t resets_begun() const;
  // Forks a new change from `rev` and follows it; ReadOnly on a read-only instance.
  support::Result<protocol::ChangeId, InodeError> new_change(std::string_view org,
                                                             std::string_view repo,
                                                             const protocol::RepoTarget& rev) const;
  // Follows the existing change `rev` names (writable unless the instance is read-only).
  support::Result<protocol::ChangeId, InodeError> edit_change(
      std::string_view org, std::string_view repo, const protocol::RepoTarget& rev) const;
  support::Result<std::pair<protocol::ChangeId, protocol::CommitId>, InodeError> current_change(
      std::string_view org, std::string_view repo) const;
  // These two do not open the repository: "repo state not initialized" when it is not open.
  support::Result<protocol::RepoTarget, InodeError> current_rev(std::string_view org,
                                                                std::string_view repo) const;
  support::Result<protocol::CommitId, InodeError> current_commit_oid(std::string_view org,
                                                                     std::string_view repo) const;
  // At most `limit` changes from the current commit back; limit 0 means all of them.
  support::Result<std::vector<data::ChangeListEntry>, InodeError> list_changes(
      std::string_view org, std::string_view repo, std::uint64_t limit) const;
  support::Result<std::vector<std::string>, InodeError> list_bookmarks(std::string_view org,
                                                                       std::string_view repo) const;
  // Both resolve `rev` to its commit at the service at call time and hold the repository's
  // upgradable WriteState hold across their calls; neither changes the followed change.
  support::Result<void, InodeError> create_bookmark(std::string_view org, std::string_view repo,
                                                    std::string_view bookmark,
                                                    const protocol::RepoTarget& rev) const;
  support::Result<void, InodeError> move_bookmark(std::string_view org, std::string_view repo,
                                                  std::string_view bookmark,
                                                  const protocol::RepoTarget& rev) const;

 private:
  // The state is the layer's own: its sources reach it through these, everyone else through the
  // operations above.
  friend class InodeHandle;
  friend class KivoLLLocator;
  friend struct KivoLLForTest;
  explicit KivoLL(std::shared_ptr<KivoLLState> state) : state_(std::move(state)) {}
  const std::shared_ptr<KivoLLState>& state() const { return state_; }
  // The state's components and shared parts, for the layer's own sources (defined in
  // core/kivo_ll_internal.h): the operations work through these, not through the state.
  InodeTable& inodes() const;
  Bindings& names() const;
  HeapTree& heap_tree() const;
  RepoWriter& writer() const;
  PathOids& path_oids() const;
  StoredFlush& stored_flush() const;
  RepoGates& repo_gates() const;
  RepoTimes& repo_times() const;
  WalSlot& file_wal() const;
  const data::FsConfig& config() const;
  const std::shared_ptr<data::KivoData>& kivo_data() const;
  const std::shared_ptr<data::Prefetcher>& prefetcher() const;  // none: prefetching disabled
  const std::shared_ptr<const Invalidator>& invalidator() const;
  const std::shared_ptr<data::cache::ConflictCache>& conflict_cache() const;
  // The number of the next opening (open, opendir, create).
  std::uint64_t next_fh() const;
  // The count of repository resets that have ended (repo_resets).
  std::atomic<std::uint64_t>& reset_count() const;
  // Calls the test's hook at `point`, when a test set one (KivoLLState::test_point).
  void test_point(TestPoint point, std::uint64_t ino, std::string_view name) const;
  // A handle on n's record, counted when the record is there; for a number the caller knows.
  InodeHandle handle_of(std::uint64_t n) const;
  // A handle for the unit the caller has just counted on n's record.
  InodeHandle counted_handle(std::uint64_t n) const;

  // --- The layer's own operations, which its sources call (its tests through
  // core/kivo_ll_for_test.h) ---

  // Inode table.
  // The number bound to (parent, name), binding the next free one on first sight; racing callers
  // agree on one number.
  std::uint64_t child_ino(std::uint64_t parent, std::string_view name) const;
  // Unbinds (parent, name); its number is not reused.
  void forget_child(std::uint64_t parent, std::string_view name) const;
  // Moves the old pair's number to the new pair unless the new pair is bound already (then the
  // moved number is dropped).
  void rebind_child(std::uint64_t old_parent, std::string_view old_name, std::uint64_t new_parent,
                    std::string_view new_name) const;
  // Whether n lies strictly inside a repository (a repository root does not); true for a number
  // without a record.
  bool is_repo_interior(std::uint64_t n) const;
  // Every record with a parent, grouped by parent; a weakly consistent scan.
  std::unordered_map<std::uint64_t, std::vector<ChildEntry>> children_by_parent() const;
  // The node of an ephemeral directory inode; nullptr for anything else.
  NodeRef ephemeral_dir_node(std::uint64_t n) const;

  // Locations.
  support::Result<RepoLocation, InodeError> resolve_repo_location(std::uint64_t addr) const;
  support::Result<std::pair<std::string, std::string>, InodeError> resolve_org_repo(
      std::uint64_t addr) const;
  support::Result<std::string, InodeError> repo_relative_path(std::uint64_t addr) const;

  // Probes the ignore files of a parent directory with a stored tree before a mutation in it asks
  // KivoData::is_ignored about a child. Never fails.
  void ensure_parent_ignores(const InodeHandle& parent, std::string_view org, std::string_view repo,
                             std::string_view parent_path) const;
  // The first lookup of the repository root, else the current time (not stored).
  WallTime repo_time(std::string_view org, std::string_view repo) const;

  // Content, flushes and the rewrite of object ids.
  // The whole content the inode holds apart from the write-ahead log; none when it has none
  // (a created file never written, a node that is not a file).
  support::Result<std::optional<std::vector<std::uint8_t>>, InodeError> read_full_blob(
      std::uint64_t n) const;

  // Writes one file's whole content as one modify-file operation of the repository's writable
  // change, snapshots it ("write " + path) and rewrites the object ids from the new root tree
  // down to the file. Returns the file's new blob id. Fails as stale when the repository was
  // switched to another change while the flush waited for the repository's hold. Both flushes are
  // the state's StoredFlush (core/stored_flush.h), which the log's backend calls too.
  support::Result<protocol::ObjectIdBytes, InodeError> flush_stored_content(
      std::uint64_t n, std::span<const std::uint8_t> content) const;
  // The same for several files of one repository: their modify-file operations go in as few
  // ApplyOps as their size allows (several files each), followed by one snapshot ("write " + the
  // paths joined by ", "). One outcome per item, in order: a file that is stale or cannot be
  // located fails alone; a failed call fails every file it carried and every file after it.
  using FlushItem = StoredFlush::Item;
  std::vector<support::Result<protocol::ObjectIdBytes, InodeError>> flush_stored_batch(
      std::span<const FlushItem> items) const;
  // The most content one flush of a file at `where` carries (the repository's client's request
  // limit less the rest of that request); fails when the repository is not open.
  support::Result<ContentLimit, InodeError> content_limit(const RepoLocation& where) const;
  // Points the records from the repository root down to `parent` at their trees in
  // `new_root_tree` and returns the object id of `entry_name` there: the state's rewrite of
  // object ids (PathOids::update, core/path_oids.h) in the repository `parent` lies in.
  support::Result<std::optional<protocol::ObjectIdBytes>, InodeError> update_path_oids(
      std::uint64_t parent, const protocol::TreeId& new_root_tree, std::string_view entry_name,
      std::span<const data::TreeChange> changes = {}, TreesAhead* ahead = nullptr) const;
  // Deletes `path`, the name in directory `parent` at `location`, on the service and rewrites the
  // directories' object ids after it: a change of the attempt `at` (RepoWriter::change_at), which
  // sends nothing when the directory no longer lies at `location` under the repository's hold.
  support::Result<void, InodeError> delete_stored(std::uint64_t parent,
                                                  const RepoLocation& location,
                                                  const std::string& path,
                                                  RepoWriter::At& at) const;

  // The rendered content of conflicted inode n with these terms, through the "conflicts" cache
  // keyed by n and every term's id: one fetch for concurrent callers, the term blobs read in
  // parallel. Opens no span of its own.
  support::Result<ConflictContent, InodeError> conflicted_content(
      std::uint64_t n, const std::vector<protocol::ObjectIdBytes>& adds,
      const std::vector<protocol::ObjectIdBytes>& removes) const;

  // Mutations: times and heap directories.
  // Sets n's mtime to now when n has a record. Never fails.
  void touch_mtime(std::uint64_t n) const;
  // The ephemeral-heap directory at a repository-relative path, missing directories made (0755):
  // the walk of the state's HeapTree (core/heap_tree.h).
  NodeRef ensure_ephemeral_dirs(std::string_view org, std::string_view repo,
                                std::string_view path) const;
  // The ephemeral-heap directory at a repository-relative path; nullptr when the heap holds none.
  // Both walks go on from the directory one of them last reached when the path is at or below it
  // (HeapTree, core/heap_tree.h).
  NodeRef heap_dir_at(std::string_view org, std::string_view repo, std::string_view path) const;

  // Repositories.
  // A counted handle on the organisation's inode; OrgNotFound when it is not configured.
  support::Result<InodeHandle, InodeError> org_handle(std::string_view org) const;
  // Opens the repository unless it is open: at its configured target, else its default bookmark.
  support::Result<void, InodeError> ensure_repo(std::string_view org, std::string_view repo) const;

  // --- The repository's switch gate (core/kivo_ll_location.cc) ---
  //
  // A shared hold on the switch gate of the repository that n lies in (n is the inode a mutation
  // goes through: the file, or the parent of a name); Stale when n is detached, also when it was
  // detached by the switch this waited for.
  support::Result<support::SharedGuard, InodeError> hold_repo_gate(std::uint64_t n) const;
  // hold_repo_gate with the organisation and repository the walk up from n found. An inode never
  // leaves its repository (a rename across repositories is refused), so the names serve the
  // caller's whole operation without another walk.
  struct HeldRepo {
    support::SharedGuard gate;
    std::string org;
    std::string repo;
  };
  support::Result<HeldRepo, InodeError> hold_repo(std::uint64_t n) const;
  // hold_repo_gate for a caller that has walked up from n already and found `where`.
  support::Result<support::SharedGuard, InodeError> hold_repo_gate(std::uint64_t n,
                                                                   const RepoLocation& where) const;
  // The shared hold on the gate of org/repo, then the check that n was not detached meanwhile.
  support::Result<support::SharedGuard, InodeError> hold_gate_of(std::uint64_t n,
                                                                 std::string_view org,
                                                                 std::string_view repo) const;
  // ensure_repo, then, under the repository's gate held exclusively: flush_repo, `switch_to` (the
  // switch on the service) to `rev`, or to the fork the flush made of the change `rev` names,
  // and reset_repo_state.
  support::Result<protocol::ChangeId, InodeError> switch_change(
      std::string_view org, std::string_view repo, const protocol::RepoTarget& rev,
      const std::function<support::Result<protocol::ChangeId, InodeError>(
          const protocol::RepoTarget&)>& switch_to) const;
  // One attempt of a rename, in named steps (core/kivo_ll_rename.cc).
  struct Rename;
  // RepoWriter::change_at on the state's writer and locator: `attempt(RepoWriter::At&)` changes
  // names in directory `dir` (or the file `dir` itself), made again from where it lies when an
  // ancestor moved meanwhile. In core/kivo_ll_internal.h.
  template <class Attempt>
  auto change_in(std::uint64_t dir, Attempt&& attempt) const;
  // truncate under the gate the caller holds (truncate and setattr).
  // In core/kivo_ll_write.cc.
  support::Result<void, InodeError> truncate_held(const InodeHandle& inode, std::uint64_t size,
                                                  const HeldRepo& held) const;

  support::Result<std::pair<InodeHandle, InodeAttr>, InodeError> lookup_org(
      std::uint64_t org_ino, const std::string& org, std::string_view name) const;
  // The lookup below a repository root; `attempt` counts the times it started again because a
  // rename changed the parent or the heap between its read and its binding, which it bounds.
  // In core/kivo_ll_lookup.cc.
  support::Result<std::pair<InodeHandle, InodeAttr>, InodeError> lookup_in_repo(
      std::uint64_t parent, std::string_view name, int attempt = 0) const;
  // A handle on the live record bound to (parent, name), counted under its entry held shared,
  // and its attributes; none when the name is unbound or its record is missing, stale or bound
  // elsewhere now.
  // With `listed`, also none when the record was not seen in its parent's listing at the
  // current tree epoch (the repository level; a repository root is made from no listing).
  // `tree`, when given, gets the record's stored or ignored tree.
  // In core/kivo_ll_table.cc.
  std::optional<std::pair<InodeHandle, InodeAttr>> lookup_bound(
      std::uint64_t parent, std::string_view name, bool listed,
      std::optional<protocol::TreeId>* tree = nullptr) const;
  // Schedules the prefetch walk of `tree`, a bound directory's tree below `parent`, as the full
  // lookup would (the prefetcher must be on).
  // In core/kivo_ll_lookup.cc.
  void schedule_walk(std::uint64_t parent, const protocol::TreeId& tree) const;
  // Whether `tree`, a bound directory's below `parent`, needs no walk: prefetching is off or the
  // prefetcher saw it before. Schedules its walk when not.
  // In core/kivo_ll_table.cc.
  bool tree_walked(std::uint64_t parent, const protocol::TreeId& tree) const;
  // Raises the tree epoch after directories were re-pointed at new trees and gives back what
  // the retained list held (core/kivo_ll_table.cc, over InodeTable).
  void trees_replaced() const;
  // Inserts `record` under its number unless one is there, and takes a handle on whichever
  // record is stored, in the same exclusive hold, so the record cannot be evicted in between.
  // The new record holds a child unit on its parent's record (core/kivo_ll_table.cc, over
  // InodeTable).
  std::pair<InodeHandle, InodeAttr> insert_and_acquire(InodeRecord record) const;
  // Points n's record at its new parent and name, moving its unit from the old parent to the
  // new one. Nothing when n has no record.
  // In core/kivo_ll_table.cc.
  void move_record(std::uint64_t n, std::uint64_t new_parent, std::string_view new_name) const;
  // The repository reset's step for one record below a switched root: removed (with its local
  // content, giving back its parent's unit) when nothing holds it, else marked stale.
  // In core/kivo_ll_table.cc.
  void detach_record(std::uint64_t n) const;
  // The log entry's range / length for n; none when n has no entry.
  // In core/kivo_ll_read.cc.
  std::optional<std::vector<std::uint8_t>> buffered(std::uint64_t n, std::uint64_t offset,
                                                    std::uint32_t size) const;
  std::optional<std::uint64_t> logged_len(std::uint64_t n) const;
  // Whether the peeked file n may be read by its blob `blob`: it has no log entry and its record
  // is live and still on that blob.
  // In core/kivo_ll_read.cc.
  bool peeked_blob_current(std::uint64_t n, const protocol::ObjectIdBytes& blob) const;
  // Writes `size` into n's record when it still exists, then tells the invalidator about n.
  // In core/kivo_ll_read.cc.
  void correct_size(std::uint64_t n, std::uint64_t size) const;
  // The first checks of every mutation on a parent: OutsideRepoInterior for the root and the
  // organisations, then Stale for a detached record (a parent without a record passes).
  // In core/kivo_ll_mutate.cc.
  support::Result<void, InodeError> check_interior(std::uint64_t parent) const;
  support::Result<void, InodeError> check_not_stale(std::uint64_t parent) const;
  // Both checks on the parent of a new or removed name, then the parent's location and the
  // name's repository path.
  // In core/kivo_ll_mutate.cc.
  support::Result<std::pair<RepoLocation, std::string>, InodeError> checked_target(
      std::uint64_t parent, std::string_view name) const;
  // Removes n's write-ahead-log entry, so its buffered writes are never flushed; the entry (and
  // the handle a dirty entry holds) is dropped after the log's entry lock is given up.
  // In core/kivo_ll_mutate.cc.
  void drop_wal_entry(std::uint64_t n) const;
  // What a removed name (unlink, rmdir, the name a rename replaces) was bound to: detached, so a
  // handle still held on it is refused as stale, and its buffered writes dropped.
  // In core/kivo_ll_mutate.cc.
  void retire_removed(std::uint64_t n) const;
  // Retires what (parent, name) was bound to, as retire_removed, and binds the name to a new
  // number, returned: for a name made over an existing one, whose record must not live on.
  // Called in a RepoWriter change's rewrite, under the repository's hold, after the object ids
  // are rewritten (as create and symlink do): a lookup may bind the name from the new trees first,
  // and gets a record that this then retires.
  // In core/kivo_ll_mutate.cc.
  std::uint64_t replace_binding(std::uint64_t parent, std::string_view name) const;
  // Flushes n's buffered writes, after any flush of n already under way, so that a move sends
  // the content written last.
  // In core/kivo_ll_mutate.cc.
  support::Result<void, InodeError> flush_before_move(std::uint64_t n) const;
  // Refuses the move of n to `where` when n's local copy (a stored ignored file changed here),
  // handed to the service there, would be more than one flush carries.
  // In core/kivo_ll_mutate.cc.
  support::Result<void, InodeError> check_local_copy_fits(std::uint64_t n,
                                                          const RepoLocation& where) const;
  // Flushes every dirty log entry of the repository's files, in ascending inode order, each after
  // any flush of it already under way; the first failure ends it with that error. A switch runs
  // it first, so that writes land in the change they were made in.
  // In core/kivo_ll_changes.cc.
  support::Result<void, InodeError> flush_repo(std::string_view org, std::string_view repo) const;
  // Adds `node` as `name` to the heap directory of `parent`: the parent's own node when it is an
  // ephemeral directory, else the one at the path where the parent lies when the node is added
  // (made when missing). Refused as Stale when the parent is detached (removed meanwhile). A
  // failure to add is logged with `message` and the operation goes on (the node is then reachable
  // only through the records that hold it).
  // In core/kivo_ll_mutate.cc.
  support::Result<void, InodeError> add_to_parent_heap_dir(std::uint64_t parent,
                                                           std::string_view name, NodeRef node,
                                                           std::string_view message) const;
  // The heap directory at the place where `parent` lies now, or at its child `name` there when
  // given; nullptr when the heap holds none. The place is read under a shared hold of the bindings
  // lock (not to be held by the caller), so a rename moving an ancestor cannot leave it out of
  // date; the node found stays the directory's own wherever it is moved later.
  // In core/kivo_ll_mutate.cc.
  NodeRef heap_dir_now(std::uint64_t parent, std::string_view name = {}) const;
  // Whether the rules leave `path`, a new name in `parent` lying at `location`, uncovered (the
  // parent's rules loaded first). In core/kivo_ll_mutate.cc.
  bool tracked_at(const InodeHandle& parent, const RepoLocation& location,
                  const std::string& path) const;

  std::shared_ptr<KivoLLState> state_;
};

}  // namespace kivo::core
