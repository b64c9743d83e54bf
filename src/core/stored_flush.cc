// StoredFlush (core/stored_flush.h): one file's flush and a batch's, as RepoWriter changes.

#include "core/stored_flush.h"

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "data/object_ids.h"
#include "data/write_handle.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using data::DataError;
using data::InodeError;
using support::Err;
using support::Result;

namespace {

// A flush logs under the inode layer's target, as the layer's entry points do.
constexpr std::string_view kFlushTarget = "kivo_core::kivo_ll";

// InodeError::Fault, internal, located at the caller.
InodeError flush_fault(std::string message,
                       std::source_location location = std::source_location::current()) {
  return InodeError(data::Fault::internal(std::move(message), location));
}

// The whole new contents of several files as the modify-file operations of one ApplyOps, in the
// order given, and no snapshot: the caller snapshots once after all its batches. The service
// applies all of a request's operations or none; a failure is reported under {"modify_file", the
// paths joined by ", "}.
struct FileContent {
  std::string_view path;
  std::span<const std::uint8_t> content;
};
Result<void, DataError> modify_files(data::WriteHandle& handle,
                                     std::span<const FileContent> files) {
  std::vector<protocol::Op> ops;
  ops.reserve(files.size());
  std::string paths;
  for (const FileContent& f : files) {
    ops.push_back(protocol::Op{protocol::ModifyFile{
        std::string(f.path), protocol::Bytes(f.content.begin(), f.content.end())}});
    if (!paths.empty()) paths += ", ";
    paths += f.path;
  }
  return handle.apply(ops, "modify_file", std::move(paths));
}

// Whether the repository follows another change than the one `noted` was taken for. A fork of the
// followed change meanwhile (its first mutation) is no switch: content written before it belongs
// in the fork.
bool switched_since(const data::WriteState& noted, const data::WriteState& now) {
  return now.change_id != noted.change_id && (noted.writable || now.switches != noted.switches);
}

// The flush of `content` to `path` is stored only when the snapshot's tree holds that content
// there: a tree that does not (a service that names an older commit, or a write of another
// instance to the same path in between) leaves it to be sent again, rather than pointing the file
// at what the tree holds and dropping what was written.
Result<protocol::ObjectIdBytes, InodeError> held_in(
    const Result<std::optional<protocol::ObjectIdBytes>, InodeError>& found,
    std::span<const std::uint8_t> content, std::string_view path, const protocol::TreeId& tree) {
  if (!found.ok()) return Err{found.error()};
  if (!*found) {
    return Err{flush_fault("update_path_oids returned None after successful write_file")};
  }
  if (**found != data::blob_object_id(content)) {
    return Err{InodeError(DataError(DataError::SnapshotMismatch{std::string(path), tree}))};
  }
  return **found;
}

}  // namespace

Result<protocol::ObjectIdBytes, InodeError> StoredFlush::content(
    std::uint64_t n, std::span<const std::uint8_t> content) const {
  if (files_.detached(n)) return Err{InodeError::Stale{n}};
  const auto [org, repo_name] = KIVO_TRY(files_.repo_of(n));
  // The change this content was written for: a change switched to while the flush waits for the
  // hold must not receive it. A fork of the followed change meanwhile (its first mutation) is no
  // switch: the content belongs in that fork.
  data::RepoState repo = KIVO_TRY(data_.repo_state(org, repo_name));
  const data::WriteState noted = repo.write_state->snapshot();
  RepoLocation loc;
  std::shared_ptr<TreesAhead> ahead;
  const protocol::ObjectIdBytes oid = KIVO_TRY(writer_.change(
      org, repo_name,
      [&](const data::WriteState& now) -> Result<void, InodeError> {
        if (switched_since(noted, now)) return Err{InodeError::Stale{n}};
        // The path is read under the hold, which a rename holds while it moves the record and
        // detaches the one it replaces: a flush that waited for a rename writes where the file
        // lies after it, and never the path of a file the rename replaced.
        if (files_.detached(n)) return Err{InodeError::Stale{n}};
        loc = KIVO_TRY(files_.where(n));
        return {};
      },
      [&](data::WriteHandle& h) {
        // The write resolves a conflict there: a lookup after this record is evicted must find
        // the written blob, not the old terms.
        data::TreeChange written{
            data::TreeChange::Content{loc.path, data::blob_object_id(content), content.size()}};
        ahead = files_.trees_ahead(n, {written});
        return RepoWriter::sent(h.modify_file(loc.path, content), std::move(written));
      },
      [&](const protocol::TreeId& tree, std::span<const data::TreeChange> written)
          -> Result<protocol::ObjectIdBytes, InodeError> {
        return held_in(files_.repoint(n, tree, written, ahead.get()), content, loc.path, tree);
      }));
  files_.stored(n, oid);
  KIVO_DEBUG(kFlushTarget, "updated inode backing after flush_stored_content",
             trace::field("addr", n));
  return oid;
}

std::vector<Result<protocol::ObjectIdBytes, InodeError>> StoredFlush::batch(
    std::span<const Item> items) const {
  using Outcome = Result<protocol::ObjectIdBytes, InodeError>;
  std::vector<std::optional<Outcome>> out(items.size());
  auto finish = [&] {
    std::vector<Outcome> done;
    done.reserve(out.size());
    for (auto& o : out) {
      if (o) {
        done.push_back(std::move(*o));
      } else {
        done.push_back(Err{flush_fault("flush batch left a file unsettled")});
      }
    }
    return done;
  };
  auto fail_open = [&](const InodeError& e) {
    for (auto& o : out) {
      if (!o) o.emplace(Err{e});
    }
  };
  // Item i's place by `resolve`, unless it is stale or does not resolve: then it is settled so.
  auto locate = [&](std::size_t i, auto resolve) {
    std::optional<typename decltype(resolve(items[i].ino))::value_type> place;
    if (files_.detached(items[i].ino)) {
      out[i].emplace(Err{InodeError::Stale{items[i].ino}});
      return place;
    }
    auto found = resolve(items[i].ino);
    if (!found.ok()) {
      out[i].emplace(Err{std::move(found).error()});
    } else {
      place.emplace(std::move(found).value());
    }
    return place;
  };
  // Every file of a batch is in one repository; the first that can be located names it.
  std::optional<std::pair<std::string, std::string>> where;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto found = locate(i, [&](std::uint64_t n) { return files_.repo_of(n); });
    if (!found) continue;
    if (!where) {
      where = std::move(*found);
    } else if (*found != *where) {
      out[i].emplace(Err{flush_fault("flush batch spans repositories")});
    }
  }
  if (!where) return finish();
  const auto& [org, repo_name] = *where;

  // As in flush_stored_content: no content of a change switched away from while this waited.
  auto repo = data_.repo_state(org, repo_name);
  if (!repo.ok()) {
    fail_open(InodeError(std::move(repo).error()));
    return finish();
  }
  const data::WriteState noted = repo->write_state->snapshot();
  std::vector<std::string> paths(items.size());
  std::vector<std::size_t> applied;
  auto changed = writer_.change(
      org, repo_name,
      [&](const data::WriteState& now) -> Result<void, InodeError> {
        if (switched_since(noted, now)) {
          for (std::size_t i = 0; i < items.size(); ++i) {
            if (!out[i]) out[i].emplace(Err{InodeError::Stale{items[i].ino}});
          }
          return Err{InodeError::Stale{items.front().ino}};
        }
        // Paths are read under the hold, as flush_stored_content reads its one.
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (out[i]) continue;
          auto loc = locate(i, [&](std::uint64_t n) { return files_.where(n); });
          if (loc) paths[i] = std::move(loc->path);
        }
        return {};
      },
      [&](data::WriteHandle& handle) -> Result<RepoWriter::Sent, InodeError> {
        // Each ApplyOps stays well below the message sizes services accept; a bigger file goes
        // alone.
        constexpr std::uint64_t kBatchBytes = 1 << 20;
        std::size_t i = 0;
        std::optional<InodeError> failed;
        while (i < items.size()) {
          std::vector<FileContent> batch;
          std::vector<std::size_t> carried;
          std::uint64_t bytes = 0;
          for (; i < items.size(); ++i) {
            if (out[i]) continue;
            if (!batch.empty() && bytes + items[i].content.size() > kBatchBytes) break;
            batch.push_back({paths[i], items[i].content});
            carried.push_back(i);
            bytes += items[i].content.size();
          }
          if (batch.empty()) break;
          auto r = modify_files(handle, batch);
          if (!r.ok()) {
            // The files sent before stay applied, and are snapshotted below.
            failed.emplace(std::move(r).error());
            for (std::size_t k = carried.front(); k < items.size(); ++k) {
              if (!out[k]) out[k].emplace(Err{*failed});
            }
            break;
          }
          applied.insert(applied.end(), carried.begin(), carried.end());
        }
        // Every file is settled then: nothing to snapshot.
        if (applied.empty()) {
          return Err{failed ? *failed : flush_fault("flush batch sent nothing")};
        }
        std::string message = "write ";
        for (std::size_t k = 0; k < applied.size(); ++k) {
          if (k > 0) message += ", ";
          message += paths[applied[k]];
        }
        auto tree = handle.snapshot(message);
        if (!tree.ok()) {
          const InodeError e(std::move(tree).error());
          for (std::size_t k : applied) out[k].emplace(Err{e});
          return Err{e};
        }
        RepoWriter::Sent sent{std::move(tree).value(), {}};
        sent.changes.reserve(applied.size());
        for (std::size_t k : applied) {
          sent.changes.push_back({data::TreeChange::Content{
              paths[k], data::blob_object_id(items[k].content), items[k].content.size()}});
        }
        return sent;
      },
      [&](const protocol::TreeId& tree,
          std::span<const data::TreeChange> written) -> Result<void, InodeError> {
        // The first file's rewrite derives every new tree from all the files written; the rest
        // find them in the tree cache.
        for (std::size_t k : applied) {
          out[k].emplace(held_in(files_.repoint(items[k].ino, tree, written, nullptr),
                                 items[k].content, paths[k], tree));
          written = {};
        }
        return {};
      });
  // A failure settled the files it concerns; any left open share it.
  if (!changed.ok()) fail_open(changed.error());
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!out[k] || !out[k]->ok()) continue;
    files_.stored(items[k].ino, **out[k]);
  }
  return finish();
}

}  // namespace kivo::core
