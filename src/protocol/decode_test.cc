/*
 * Checks the reply decoders against hand-built wire bytes and compares exact outcomes. A table of
 * malformed replies pins each error text and the innermost-first order of path frames. Smaller
 * cases cover the default from empty input, fixed id sizes, which occurrences merge, replace or
 * append, scalar truncation, UTF-8 checks, and the in-place chunk view agreeing with the copying
 * chunk. Every comparison goes through the formatted text, so any change to an error string or its
 * path shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/codec.h"
#include "protocol/wire_test_util.h"

namespace kivo::protocol {
namespace {

using namespace kivo::protocol::testing;
using wire::WireType;

// Collapses a decode to one comparable string, either "ok" or the full formatted error, so a case
// can check success and exact text alike.
template <class M>
std::string outcome(const Bytes& bytes) {
  auto r = decode<M>(bytes);
  return r.ok() ? "ok" : fmt::format("{}", r.error());
}

// Fixed start of every formatted DecodeError. failure() prepends it so expected texts list only
// the path and reason.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

std::string failure(std::string_view rest) { return std::string(kPrefix) + std::string(rest); }

// `levels` nested groups under field 50 (unknown everywhere), the innermost holding one varint.
Bytes nested_groups(int levels) {
  // Wraps from the inside out, so the last key added is the outermost group. levels 0 gives just
  // the varint field, and levels 2 gives two StartGroup keys, the varint, then two EndGroup keys.
  Bytes out = vfield(1, 1);
  for (int i = 0; i < levels; ++i) {
    out = cat({key(50, WireType::StartGroup), out, key(50, WireType::EndGroup)});
  }
  return out;
}

Bytes commit_response(const Bytes& commit) { return ld(1, commit); }

// Every case decodes as GetCommitResponse, so each failing path ends at its commit field whenever
// the failure lies inside the commit.
TEST(Decode, MalformedRepliesTable) {
  // Ten bytes with the continuation bit set hit the varint length cap before any terminator, so
  // this fails as "invalid varint".
  const Bytes eleven_byte_varint = cat({Bytes(10, 0xFF), Bytes{0x01}});
  // The commit is level 1, so 99 groups inside it reach level 100, which is allowed, and 100
  // groups reach 101, which is not.
  const Bytes group_in_commit_99 = commit_response(nested_groups(99));
  const Bytes group_in_commit_100 = commit_response(nested_groups(100));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"empty reply", {}, "ok"},
      {"truncated key", {0x80}, failure("invalid varint")},
      {"eleven-byte varint", eleven_byte_varint, failure("invalid varint")},
      {"ten-byte varint is accepted",
       cat({key(9, WireType::Varint),
            Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}}),
       "ok"},
      {"key above 32 bits", varint((std::uint64_t{1} << 32) + 8),
       failure("invalid key value: 4294967304")},
      {"wire type 6", {0x0E}, failure("invalid wire type value: 6")},
      {"wire type 7", {0x0F}, failure("invalid wire type value: 7")},
      {"field number 0", {0x02, 0x00}, failure("invalid tag value: 0")},
      {"message field as varint", vfield(1, 1),
       failure("GetCommitResponse.commit: invalid wire type: Varint (expected LengthDelimited)")},
      {"message longer than the reply",
       {0x0A, 0x05, 0x00},
       failure("GetCommitResponse.commit: buffer underflow")},
      {"length varint truncated",
       {0x0A, 0x80},
       failure("GetCommitResponse.commit: invalid varint")},
      {"oid of 3 bytes", commit_response(ld(1, id_message(3))),
       failure("Commit.oid: GetCommitResponse.commit: OID length mismatch: expected 20, got 3")},
      {"oid of 0 bytes", commit_response(ld(1, id_message(0))),
       failure("Commit.oid: GetCommitResponse.commit: OID length mismatch: expected 20, got 0")},
      {"oid of 19 bytes", commit_response(ld(2, id_message(19))),
       failure(
           "Commit.tree_oid: GetCommitResponse.commit: OID length mismatch: expected 20, got 19")},
      {"oid of 21 bytes", commit_response(ld(3, id_message(21))),
       failure("Commit.parent_oids: GetCommitResponse.commit: OID length mismatch: expected 20, "
               "got 21")},
      {"oid value cut short", commit_response(ld(1, Bytes{0x0A, 0x14, 1, 2, 3})),
       failure("Commit.oid: GetCommitResponse.commit: OID: buffer underrun")},
      {"oid value as varint", commit_response(ld(1, vfield(1, 3))),
       failure("Commit.oid: GetCommitResponse.commit: invalid wire type: Varint (expected "
               "LengthDelimited)")},
      {"string not UTF-8", commit_response(ld(4, Bytes{0xC3, 0x28})),
       failure("Commit.author_name: GetCommitResponse.commit: invalid string value: data is not "
               "UTF-8 encoded")},
      {"surrogate in string", commit_response(ld(10, Bytes{0xED, 0xA0, 0x80})),
       failure("Commit.message: GetCommitResponse.commit: invalid string value: data is not UTF-8 "
               "encoded")},
      {"overlong form in string", commit_response(ld(10, Bytes{0xC0, 0xAF})),
       failure("Commit.message: GetCommitResponse.commit: invalid string value: data is not UTF-8 "
               "encoded")},
      {"bool as string", commit_response(ld(11, {})),
       failure("Commit.has_conflicts: GetCommitResponse.commit: invalid wire type: LengthDelimited "
               "(expected Varint)")},
      {"timestamp field wire type",
       commit_response(ld(6, cat({key(1, WireType::SixtyFourBit), Bytes(8, 0)}))),
       failure(
           "Timestamp.seconds: Commit.author_time: GetCommitResponse.commit: invalid wire type: "
           "SixtyFourBit (expected Varint)")},
      // The commit claims 2 bytes, but its last varint runs on into the byte after it.
      {"nested message overrun", cat({Bytes{0x0A, 0x02, 0x58, 0x80}, Bytes{0x01}}),
       failure("GetCommitResponse.commit: delimited length exceeded")},
      {"unknown fields of every wire type",
       cat({vfield(20, 300), key(21, WireType::SixtyFourBit), Bytes(8, 1), ld(22, text("x")),
            key(23, WireType::ThirtyTwoBit), Bytes(4, 2), nested_groups(3)}),
       "ok"},
      {"unknown fixed64 cut short", cat({key(21, WireType::SixtyFourBit), Bytes(7, 1)}),
       failure("buffer underflow")},
      {"unknown fixed32 cut short", cat({key(21, WireType::ThirtyTwoBit), Bytes(3, 1)}),
       failure("buffer underflow")},
      {"unknown bytes longer than the reply",
       cat({key(22, WireType::LengthDelimited), varint(4), Bytes(3, 0)}),
       failure("buffer underflow")},
      {"lone end group", key(5, WireType::EndGroup), failure("unexpected end group tag")},
      {"end group of another field",
       cat({key(5, WireType::StartGroup), key(6, WireType::EndGroup)}),
       failure("unexpected end group tag")},
      {"unterminated group", key(5, WireType::StartGroup), failure("invalid varint")},
      {"100 nested groups", nested_groups(100), "ok"},
      {"101 nested groups", nested_groups(101), failure("recursion limit reached")},
      // The budget counts from the reply: the commit is one level.
      {"99 groups inside the commit", group_in_commit_99, "ok"},
      {"100 groups inside the commit", group_in_commit_100,
       failure("GetCommitResponse.commit: recursion limit reached")},
  };
  // Whole strings are compared, so both success and the exact path order are checked. The case
  // name identifies which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<GetCommitResponse>(c.bytes), c.expected) << c.name;
  }
}

TEST(Decode, EmptyReplyIsAllDefault) {
  // No field is read, so singular messages stay unset and repeated ones stay empty.
  EXPECT_EQ(*decode<GetCommitResponse>({}), GetCommitResponse{});
  EXPECT_EQ(*decode<ListTreeResponse>({}), ListTreeResponse{});
  EXPECT_FALSE(decode<GetCommitResponse>({})->commit.has_value());
}

TEST(Decode, IdMessagesWithoutValueReadAsZero) {
  // Two empty id messages: merge_fixed finds no field 1 in either, so both ids keep their default
  // value.
  auto r = decode<SnapshotChangeResponse>(cat({ld(1, {}), ld(2, {})}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->change_id, ChangeId());
  EXPECT_EQ(r->commit_oid, Oid{});
}

TEST(Decode, ChangeIdMessageWantsSixteenBytes) {
  // 20 bytes fails for a ChangeId field with "expected 16", while 16 bytes is accepted for
  // ApplyOpsResponse's change_id.
  EXPECT_EQ(outcome<SnapshotChangeResponse>(ld(1, id_message(20))),
            failure("SnapshotChangeResponse.change_id: OID length mismatch: expected 16, got 20"));
  EXPECT_EQ(outcome<ApplyOpsResponse>(ld(1, id_message(16))), "ok");
}

TEST(Decode, FieldThreeOfGetChangeResponseIsSkipped) {
  // Field 3 arrives as both a string and a varint. Skipping it disturbs neither files, which
  // appends a.txt and c.txt around it, nor the single conflict.
  auto r =
      decode<GetChangeResponse>(cat({ld(2, text("a.txt")), ld(3, text("ignored")), vfield(3, 7),
                                     ld(4, ld(1, text("b"))), ld(2, text("c.txt"))}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->files, (std::vector<std::string>{"a.txt", "c.txt"}));
  ASSERT_EQ(r->conflicts.size(), 1u);
  EXPECT_EQ(r->conflicts[0].path, "b");
}

TEST(Decode, LaterOidReplacesEarlier) {
  Bytes first = ld(1, Bytes(20, 0x01));
  Bytes second = ld(1, Bytes(20, 0x02));
  // Both occurrences of Commit.oid merge into one Oid, and the second field 1 overwrites the
  // first's 20 bytes.
  auto r = decode<GetCommitResponse>(commit_response(cat({ld(1, first), ld(1, second)})));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->commit->oid->value[0], 0x02);
}

TEST(Decode, SingularMessagesMergeAndRepeatedAppend) {
  Bytes a = commit_response(cat({ld(4, text("ann")), ld(3, id_message(20))}));
  Bytes b = commit_response(cat({ld(10, text("msg")), ld(3, id_message(20))}));
  // Two GetCommitResponse.commit occurrences merge into one Commit. author_name from the first and
  // message from the second both survive, and parent_oids collects one entry from each.
  auto r = decode<GetCommitResponse>(cat({a, b}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->commit->author_name, "ann");
  EXPECT_EQ(r->commit->message, "msg");
  EXPECT_EQ(r->commit->parent_oids.size(), 2u);
}

TEST(Decode, ScalarRules) {
  // bool: any non-zero varint; 32-bit fields keep the low 32 bits; the last occurrence wins.
  auto change =
      decode<CreateChangeResponse>(ld(1, cat({vfield(6, 2), vfield(5, 1), vfield(5, 9)})));
  ASSERT_TRUE(change.ok());
  EXPECT_TRUE(change->change->is_conflicted);
  EXPECT_EQ(change->change->last_op_id, 9u);

  // An all-ones varint reads as -1 in the 32-bit kind field.
  auto ref = decode<ResolveRefResponse>(ld(1, vfield(3, ~std::uint64_t{0})));
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->ref->kind, -1);

  // 2^32 + 5 keeps its low 32 bits, so the count reads 5.
  auto applied = decode<ApplyOpsResponse>(vfield(4, (std::uint64_t{1} << 32) + 5));
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->applied_ops_count, 5u);
}

TEST(Decode, TreeEntryKindOutsideTheEnumerationIsKept) {
  // kind 7 is stored as sent; only the enumeration view maps it to Unspecified.
  auto r = decode<ListTreeResponse>(ld(1, cat({ld(1, text("f")), vfield(3, 7)})));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries[0].kind, 7);
  EXPECT_EQ(r->entries[0].entry_kind(), TreeEntryKind::Unspecified);
  EXPECT_EQ(debug_string(r->entries[0].entry_kind()), "Unspecified");
  EXPECT_EQ(debug_string(tree_entry_kind_from_i32(4)), "Symlink");
}

TEST(Decode, PageTokenIsBytesButNamesAreText) {
  Bytes not_utf8{0xFF, 0xFE};
  // The same non-UTF-8 bytes are accepted as a page token but rejected as a tree entry name.
  auto ok = decode<ListTreeResponse>(ld(2, not_utf8));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->next_page_token, not_utf8);

  // The first entry decodes and the second fails, so the whole decode fails. The path names the
  // entry's field first, then the list field.
  Bytes reply = cat({ld(1, ld(1, text("fine"))), ld(1, ld(1, not_utf8))});
  EXPECT_EQ(
      outcome<ListTreeResponse>(reply),
      failure("TreeEntry.name: ListTreeResponse.entries: invalid string value: data is not UTF-8 "
              "encoded"));
}

// A chunk read in place reads as a chunk with its own bytes: the same data (the last of repeated
// ones), the same eof and the same errors.
TEST(Decode, ChunkViewReadsAsTheChunk) {
  // Covers field order, repeated data (the last wins), an unknown field, zero-length data and
  // empty input. Three inputs are malformed: a length past the end, data sent as a varint, and a
  // key with no value.
  const Bytes cases[] = {
      cat({ld(1, text("abc")), vfield(2, 1)}),
      cat({vfield(2, 1), ld(1, text("abc"))}),
      cat({ld(1, text("a")), ld(1, text("bc")), vfield(2, 0)}),
      cat({ld(1, text("ab")), vfield(3, 5), vfield(2, 2)}),
      ld(1, Bytes{}),
      {},
      {0x0A, 0x05, 0x61},
      vfield(1, 7),
      {0x10},
  };
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    auto chunk = decode<BlobChunk>(bytes);
    auto view = decode<BlobChunkView>(bytes);
    // Both decoders must agree on success before anything else is compared. Failing inputs compare
    // their formatted errors instead.
    ASSERT_EQ(view.ok(), chunk.ok());
    if (!chunk.ok()) {
      EXPECT_EQ(fmt::format("{}", view.error()), fmt::format("{}", chunk.error()));
      continue;
    }
    EXPECT_EQ(Bytes(view->data.begin(), view->data.end()), chunk->data);
    EXPECT_EQ(view->eof, chunk->eof);
    // In place: the data lies in the bytes decoded.
    if (!view->data.empty()) {
      EXPECT_GE(view->data.data(), bytes.data());
      EXPECT_LE(view->data.data() + view->data.size(), bytes.data() + bytes.size());
    }
  }
}

TEST(Decode, ValidUtf8OfEveryLength) {
  // Valid strings built from one- to four-byte sequences must come back unchanged. Each string in
  // the second list must fail; the exact text for such failures is pinned in the malformed-replies
  // table.
  for (std::string s : {"plain ascii beyond eight bytes", "\xC3\xA9", "\xE4\xB8\xAD",
                        "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"}) {
    auto r = decode<GetCommitResponse>(commit_response(ld(4, text(s))));
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_EQ(r->commit->author_name, s);
  }
  for (std::string s :
       {"\x80", "\xF5\x80\x80\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "\xE4\xB8"}) {
    EXPECT_NE(outcome<GetCommitResponse>(commit_response(ld(4, text(s)))), "ok") << s;
  }
}

}  // namespace
}  // namespace kivo::protocol
