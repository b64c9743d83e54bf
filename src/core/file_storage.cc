/*
 * Sorts an inode's backing into the place its file content comes from. Stored blobs and conflicted
 * terms go through the log, ignored files to their heap copy or the service, local files stay
 * local, and ephemeral nodes live on the heap. A missing record or a directory gives an internal
 * fault naming the caller's `op`.
 */
#include "core/file_storage.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/kivo_ll_common.h"
#include "support/overload.h"

namespace kivo::core {

// `backing` is consumed: the blob, terms or node are moved into the result.
support::Result<FileStorage, data::InodeError> file_storage(std::optional<InodeBacking> backing,
                                                            std::string_view op,
                                                            std::source_location location) {
  using Out = support::Result<FileStorage, data::InodeError>;
  // Faults carry the caller's `location`, so the report points at the caller rather than at this
  // function.
  auto fault = [&](std::string message) -> Out {
    return support::Err{kivo_ll_detail::internal_fault(std::move(message), location)};
  };
  if (!backing) return fault(std::string(kivo_ll_detail::kNoRecord));
  auto on_directory = [&]() { return fault(fmt::format("{} called on a directory inode", op)); };
  return std::visit(
      support::Overload{
          [&](InodeBacking::Stored& s) -> Out {
            // Both a plain blob and a conflicted file are served through the log.
            if (auto* blob = std::get_if<StoredObject::Blob>(&s.object.v)) {
              return FileStorage{FileStorage::Log{std::move(*blob)}};
            }
            if (auto* terms = std::get_if<StoredObject::Conflicted>(&s.object.v)) {
              return FileStorage{FileStorage::Log{std::move(*terms)}};
            }
            // Any other stored object is a directory; with `op` "read" the fault reads "read
            // called on a directory inode".
            return on_directory();
          },
          [&](InodeBacking::Ignored& i) -> Out {
            // Once changed here, the heap copy is the content, whatever was stored.
            if (i.overlay) return FileStorage{FileStorage::Heap{std::move(i.overlay)}};
            // An ignored file never changed here is still read from the service.
            if (auto* blob = std::get_if<StoredObject::Blob>(&i.object.v)) {
              return FileStorage{FileStorage::Service{std::move(*blob)}};
            }
            if (auto* terms = std::get_if<StoredObject::Conflicted>(&i.object.v)) {
              return FileStorage{FileStorage::Service{std::move(*terms)}};
            }
            return on_directory();
          },
          [](InodeBacking::Local&) -> Out { return FileStorage{FileStorage::Local{}}; },
          [](InodeBacking::Ephemeral& e) -> Out {
            return FileStorage{FileStorage::Heap{std::move(e.node)}};
          }},
      backing->v);
}

}  // namespace kivo::core
