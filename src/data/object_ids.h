#pragma once
// Object ids as the service derives them from content: SHA-1 over "<type> <size>\0<body>", the
// scheme whose empty tree is 4b825dc642cb6eb9a060e54bf8d69288fbee4904. A tree's body is its
// entries in order, each "<mode as the service sends it, in decimal> <name>\0<20-byte id>".
//
// Nothing here is trusted on its own: a caller compares what it derives with an id the service
// sent, and falls back to asking the service when they differ (another scheme, or other content).

#include <cstdint>
#include <optional>
#include <span>

#include "data/types.h"
#include "protocol/ids.h"

namespace kivo::data {

// The 20-byte SHA-1 digest of `bytes`.
protocol::ObjectIdBytes sha1(std::span<const std::uint8_t> bytes);

// The id of a blob holding `content`.
protocol::ObjectIdBytes blob_object_id(std::span<const std::uint8_t> content);

// The id of the tree whose entries, in this order, are `entries`; none when an entry carries no
// single object id (a conflicted one).
std::optional<protocol::TreeId> tree_object_id(std::span<const DirEntry> entries);

namespace object_ids_detail {
// sha1 without the processor's SHA instructions, which sha1 uses where it finds them; for tests.
protocol::ObjectIdBytes sha1_portable(std::span<const std::uint8_t> bytes);
}  // namespace object_ids_detail

}  // namespace kivo::data
