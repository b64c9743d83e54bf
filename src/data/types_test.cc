/*
 * Tests that tree_entry_from_proto maps each wire kind and passes the other fields through. Each
 * test captures WARN events, so a warning is required exactly when a kind is unknown. It also
 * tests how EntryObject counts its ids.
 */
#include "data/types.h"

#include <gtest/gtest.h>

#include "support/capture_layer.h"

namespace kivo::data {
namespace {

namespace trace = support::trace;
// This must match the KIVO_WARN text in types.cc byte for byte, or find_event and count_events
// would never see it.
constexpr std::string_view kUnknown = "unknown tree entry kind, treating as File";

protocol::ObjectIdBytes id_of(std::uint8_t b) {
  protocol::ObjectIdBytes id{};
  id.fill(b);
  return id;
}

// The mode and the size of 12 are fixed, so every case can check that they pass through unchanged;
// a nullopt id leaves target_oid unset.
protocol::TreeEntry proto(std::string name, std::int32_t kind, std::optional<std::uint8_t> id) {
  protocol::TreeEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.mode = 0100644;
  e.size_bytes = 12;
  if (id) e.target_oid = protocol::Oid{id_of(*id)};
  return e;
}

TEST(TreeEntryFromProto, Kinds) {
  struct Case {
    std::int32_t kind;
    EntryKind expected;
    std::optional<std::string> warned_kind;  // the WARN's kind field, when one is due
  };
  // The expected column checks that 0 and 9 both warn as "Unspecified" while 3 warns as "Commit",
  // yet all three become File.
  const Case cases[] = {
      {1, EntryKind::File, std::nullopt},    {2, EntryKind::Dir, std::nullopt},
      {4, EntryKind::Symlink, std::nullopt}, {0, EntryKind::File, "Unspecified"},
      {3, EntryKind::File, "Commit"},        {9, EntryKind::File, "Unspecified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind);
    // Opening a capture per case keeps one case's warning out of the next case's find_event.
    trace::ScopedCapture capture(trace::Level::Warn);
    const DirEntry e = tree_entry_from_proto(proto("m", c.kind, 7));
    EXPECT_EQ(e.kind, c.expected) << c.kind;
    EXPECT_EQ(e.name, "m");
    EXPECT_EQ(e.size, 12u);
    EXPECT_EQ(e.mode, 0100644u);
    // Only Dir carries a TreeId; every other kind carries a Blob with the same id bytes.
    if (c.expected == EntryKind::Dir) {
      EXPECT_EQ(e.object, EntryObject{EntryObject::Tree{protocol::TreeId(id_of(7))}});
    } else {
      EXPECT_EQ(e.object, EntryObject{EntryObject::Blob{id_of(7)}});
    }
    auto warning = capture->find_event(kUnknown);
    EXPECT_EQ(warning.has_value(), c.warned_kind.has_value()) << c.kind;
    if (warning && c.warned_kind) {
      EXPECT_EQ(warning->target, "kivo_core::kivo_data::types");
      EXPECT_EQ(warning->field_text("kind"), *c.warned_kind);
      EXPECT_EQ(warning->field_text("name"), "m");
    }
  }
}

TEST(TreeEntryFromProto, AbsentIdIsZeroAndSymlinkTargetIsDropped) {
  trace::ScopedCapture capture(trace::Level::Warn);
  EXPECT_EQ(tree_entry_from_proto(proto("f", 1, std::nullopt)).object,
            EntryObject{EntryObject::Blob{protocol::ObjectIdBytes{}}});
  EXPECT_EQ(capture->count_events(kUnknown), 0u);
  auto link = proto("l", 4, 3);
  // The wire target is set only to show it is dropped: debug_string must not mention it, since a
  // link's target lives in its blob.
  link.symlink_target = "../elsewhere";
  const DirEntry e = tree_entry_from_proto(link);
  EXPECT_EQ(e.object, EntryObject{EntryObject::Blob{id_of(3)}});
  EXPECT_EQ(debug_string(e).find("elsewhere"), std::string::npos);
}

TEST(EntryObject, IdCount) {
  EXPECT_EQ(EntryObject{EntryObject::Blob{}}.id_count(), 1u);
  // Two adds plus one remove give 3.
  EXPECT_EQ((EntryObject{EntryObject::Conflicted{{id_of(1), id_of(2)}, {id_of(3)}}}.id_count()),
            3u);
}

}  // namespace
}  // namespace kivo::data
