#pragma once
// What storage holds a file's content, told from its record's backing once per operation, so that
// write, read, read_full_blob, truncate and replace_content each take one road per storage.

#include <optional>
#include <source_location>
#include <string_view>
#include <variant>

#include "core/ephemeral_heap.h"
#include "core/inode.h"
#include "data/errors.h"
#include "protocol/ids.h"
#include "support/result.h"

namespace kivo::core {

struct FileStorage {
  // A blob or conflicted file of the repository's current commit that is not ignored: writes go
  // to the write-ahead log, whose entry then holds the whole content.
  struct Log {
    std::variant<StoredObject::Blob, StoredObject::Conflicted> object;
  };
  // A node of the ephemeral heap: a file made here at an ignored path, or the local copy of an
  // ignored stored file changed here. Null only where an ephemeral record has lost its node.
  struct Heap {
    NodeRef node;
  };
  // An ignored stored file not changed here: its blob, or its conflict's rendering, is read from
  // the service, and its first change makes a heap copy of that content.
  struct Service {
    std::variant<StoredObject::Blob, StoredObject::Conflicted> object;
  };
  // A file created here and not yet flushed: its content is in the inode table's local contents.
  struct Local {};

  std::variant<Log, Heap, Service, Local> v;
};

// The storage behind a record with `backing` (none: there is no record). `op` names the operation
// in the directory failure. Failures are internal faults located at `location`: "itable lookup
// failed on active inode" without a record, "<op> called on a directory inode" for a tree.
support::Result<FileStorage, data::InodeError> file_storage(
    std::optional<InodeBacking> backing, std::string_view op,
    std::source_location location = std::source_location::current());

}  // namespace kivo::core
