/*
 * Checks that file_storage maps each backing to exactly the storage its row expects. Each result
 * is turned into one comparable string, and the table's rows are compared against it. The table
 * builds one heap node, a blob, a conflict with two adds and a tree. Every row is classified under
 * the op "write", so directory failures name that op.
 */
#include "core/file_storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/overload.h"
#include "support/temp_dir_for_tests.h"

namespace kivo::core {
namespace {

// Every byte is `b`, so outcome's first-byte print gives it back: id_of(7) shows as "log blob 7".
protocol::ObjectIdBytes id_of(std::uint8_t b) {
  protocol::ObjectIdBytes id{};
  id.fill(b);
  return id;
}

// What a classification gave, as one comparable text: the storage and what it carries, or the
// failure's display text.
std::string outcome(const support::Result<FileStorage, data::InodeError>& got,
                    const NodeRef& node) {
  // A failure keeps only its text before " (at ". When the location is absent or does not name
  // this test file, the string says "error placed elsewhere", so the row fails unless the source
  // location is the caller's.
  if (!got.ok()) {
    // "internal kivo bug: <message> (at <file>:<line>:<column>)"; the place must be the caller's.
    const std::string text = fmt::format("{}", got.error());
    const std::size_t at = text.find(" (at ");
    // The file name is searched only after " (at ", so a message that happened to contain it
    // cannot pass.
    if (at == std::string::npos || text.find("file_storage_test.cc:", at) == std::string::npos) {
      return fmt::format("error placed elsewhere: {}", text);
    }
    return fmt::format("error: {}", text.substr(0, at));
  }
  return std::visit(
      support::Overload{
          [](const FileStorage::Log& l) -> std::string {
            // A blob is told by its id's first byte, a conflict by its count of adds (2 for the
            // table's conflict).
            if (const auto* b = std::get_if<StoredObject::Blob>(&l.object)) {
              return fmt::format("log blob {}", b->id[0]);
            }
            return fmt::format("log conflict of {}",
                               std::get<StoredObject::Conflicted>(l.object).adds.size());
          },
          [&](const FileStorage::Heap& h) -> std::string {
            // Comparing with the test's node separates "carries the backing's node" from "carries
            // some other node".
            if (!h.node) return "heap, no node";
            return h.node == node ? "heap node" : "heap, another node";
          },
          [](const FileStorage::Service& s) -> std::string {
            if (const auto* b = std::get_if<StoredObject::Blob>(&s.object)) {
              return fmt::format("service blob {}", b->id[0]);
            }
            return fmt::format("service conflict of {}",
                               std::get<StoredObject::Conflicted>(s.object).adds.size());
          },
          [](const FileStorage::Local&) -> std::string { return "local"; }},
      got->v);
}

TEST(FileStorageTest, EachBackingHasOneStorage) {
  support::TempDirForTests tmp;
  auto heap = EphemeralHeap::create(tmp.path() / "heap_chunks", 64 * 1024);
  ASSERT_TRUE(heap) << fmt::format("{}", heap.error());
  // The one node every heap row expects back, a one-byte file with mode 0644.
  const NodeRef node = heap->new_file(std::vector<std::uint8_t>{'x'}, 0644).value();

  const StoredObject blob{StoredObject::Blob{id_of(7)}};
  const StoredObject conflict{StoredObject::Conflicted{{id_of(1), id_of(2)}, {id_of(3)}}};
  const StoredObject tree{StoredObject::Tree{}};
  using B = InodeBacking;
  struct Row {
    const char* name;
    std::optional<InodeBacking> backing;
    std::string want;
  };
  // An ignored record with a node goes to the heap whether its object is a blob or a conflict, and
  // without a node to the service. Both kinds of tree fail with the op given, "write".
  const std::vector<Row> rows = {
      {"stored blob", B{B::Stored{blob}}, "log blob 7"},
      {"stored conflict", B{B::Stored{conflict}}, "log conflict of 2"},
      {"ephemeral file", B{B::Ephemeral{node}}, "heap node"},
      {"ephemeral record without node", B{B::Ephemeral{nullptr}}, "heap, no node"},
      {"ignored blob changed here", B{B::Ignored{blob, node}}, "heap node"},
      {"ignored conflict changed here", B{B::Ignored{conflict, node}}, "heap node"},
      {"ignored blob", B{B::Ignored{blob, nullptr}}, "service blob 7"},
      {"created, not flushed", B{B::Local{}}, "local"},
      {"stored tree", B{B::Stored{tree}},
       "error: internal kivo bug: write called on a directory inode"},
      {"ignored tree", B{B::Ignored{tree, nullptr}},
       "error: internal kivo bug: write called on a directory inode"},
      {"ignored conflict", B{B::Ignored{conflict, nullptr}}, "service conflict of 2"},
      {"no record (detached and dropped)", std::nullopt,
       "error: internal kivo bug: itable lookup failed on active inode"},
  };
  for (const Row& row : rows) {
    // The row's name is printed on failure, since several rows expect the same text.
    EXPECT_EQ(outcome(file_storage(row.backing, "write"), node), row.want) << "row: " << row.name;
  }
}

}  // namespace
}  // namespace kivo::core
