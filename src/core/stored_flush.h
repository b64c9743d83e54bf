#pragma once
// StoredFlush: the flushes of buffered file contents to the service, built on the layer's
// RepoWriter (core/repo_writer.h) and its FileLocator (core/file_locator.h).
//
// A flush notes the change its repository follows, then makes one RepoWriter change: under the
// repository's hold it refuses as stale when the repository was switched to another change
// meanwhile, reads where the file lies (a rename holds the same hold while it moves a record),
// sends the content, snapshots and has the locator point the directories at the new trees. It
// takes no switch gate: a switch holds its gate closed across the flush of the repository's
// files.

#include <cstdint>
#include <span>
#include <vector>

#include "core/file_locator.h"
#include "core/repo_writer.h"
#include "data/errors.h"
#include "data/kivo_data.h"
#include "protocol/ids.h"
#include "support/result.h"

namespace kivo::core {

class StoredFlush {
 public:
  // One file of a batch: its inode and the whole content to store.
  struct Item {
    std::uint64_t ino;
    std::span<const std::uint8_t> content;
  };

  StoredFlush(data::KivoData& data, RepoWriter& writer, const FileLocator& files)
      : data_(data), writer_(writer), files_(files) {}
  StoredFlush(const StoredFlush&) = delete;
  StoredFlush& operator=(const StoredFlush&) = delete;

  // Writes one file's whole content as one modify-file operation of the repository's writable
  // change, snapshots it ("write " + path) and points the directories down to the file at the
  // new trees. Returns the file's new blob id. Stale when the file is detached, or when the
  // repository was switched to another change while the flush waited for the hold.
  support::Result<protocol::ObjectIdBytes, data::InodeError> content(
      std::uint64_t ino, std::span<const std::uint8_t> content) const;
  // The same for several files of one repository: their modify-file operations go in as few
  // ApplyOps as their size allows, followed by one snapshot ("write " + the paths joined by
  // ", "). One outcome per item, in order: a file that is stale or cannot be located fails alone;
  // a failed call fails every file it carried and every file after it.
  std::vector<support::Result<protocol::ObjectIdBytes, data::InodeError>> batch(
      std::span<const Item> items) const;

 private:
  data::KivoData& data_;
  RepoWriter& writer_;
  const FileLocator& files_;
};

}  // namespace kivo::core
