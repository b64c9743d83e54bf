/*
 * Checks encoder output byte for byte against hand-built expected bytes: field order, which zero
 * or empty values are dropped, which present but empty values are kept, sign extension of negative
 * numbers, and the numbering of file operations. Every encoding passes through one helper that
 * also checks that encoded_len matches the number of bytes actually written. The cases use simple
 * fill patterns, so the expected payloads are easy to spell out.
 */
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/wire_test_util.h"

namespace kivo::protocol {
namespace {

using namespace kivo::protocol::testing;
using wire::WireType;

// All 20 bytes set to fill, so the expected payload is just Bytes(20, fill).
Oid oid_of(std::uint8_t fill) {
  Oid o;
  o.value.fill(fill);
  return o;
}

ChangeId change_of(std::uint8_t fill) {
  ChangeId::Bytes b;
  b.fill(fill);
  return ChangeId(b);
}

// Encodes and checks that the computed length is what was written.
template <class M>
Bytes encoded(const M& m) {
  // One extra 0xEE byte acts as a sentinel. The end pointer must stop right before it and it must
  // stay untouched, so writing more or fewer bytes than encoded_len fails here.
  Bytes out(encoded_len(m) + 1, 0xEE);
  std::uint8_t* end = encode_to(m, out.data());
  EXPECT_EQ(end, out.data() + out.size() - 1);
  EXPECT_EQ(out.back(), 0xEE);
  out.pop_back();
  return out;
}

// Lets the tables build an Op from a braced alternative.
Bytes op_bytes(Op op) { return encoded(op); }

TEST(Encode, IdsTakeFixedSpace) {
  Bytes id = Bytes(20, 0x11);
  // 0x12 is field 2 length-delimited and 0x16 is 22, the nested message: key 0x0A, length 0x14
  // (20), then the 20 id bytes.
  EXPECT_EQ(encoded(GetCommitRequest{.commit_oid = oid_of(0x11)}),
            cat({Bytes{0x12, 0x16, 0x0A, 0x14}, id}));

  Bytes change = Bytes(16, 0x22);
  // 0x0A 0x01 'r' is the repo id; 0x12 0x12 wraps 18 bytes, namely 0x0A 0x10 and 16 id bytes,
  // giving 3 + 4 + 16 = 23.
  Bytes expected = cat({Bytes{0x0A, 0x01, 'r', 0x12, 0x12, 0x0A, 0x10}, change});
  EXPECT_EQ(encoded(GetChangeRequest{.repo_id = "r", .change_id = change_of(0x22)}), expected);
  EXPECT_EQ(expected.size(), 23u);

  // An all-zero id is still written whole.
  EXPECT_EQ(encoded(GetCommitRequest{.commit_oid = Oid{}}).size(), 24u);
}

// 300 becomes 0xAC 0x02: its low seven bits 0x2C with the continuation bit set, then 300 >> 7 = 2.
// Absent optionals vanish, while present empty ones keep key and zero length.
TEST(Encode, DefaultsAreOmittedPresenceIsKept) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  } cases[] = {
      {"empty request", encoded(GetChangeRequest{}), {}},
      {"bookmark move without sequence",
       encoded(MoveBookmarkRequest{.repo_id = "r", .bookmark_name = "b", .commit_oid = oid_of(1)}),
       cat({ld(1, text("r")), ld(2, text("b")), ld(4, ld(1, Bytes(20, 1)))})},
      {"bookmark move with sequence",
       encoded(MoveBookmarkRequest{.bookmark_name = "b", .expected_update_seq = 300}),
       cat({ld(2, text("b")), Bytes{0x18, 0xAC, 0x02}})},
      {"empty page request", encoded(PageRequest{}), {}},
      {"page request", encoded(PageRequest{.page_size = 5, .page_token = {9}}),
       Bytes{0x08, 0x05, 0x12, 0x01, 0x09}},
      {"list tree as the client builds it",
       encoded(ListTreeRequest{.tree_oid = oid_of(3), .with_sizes = true, .page = PageRequest{}}),
       cat({ld(2, ld(1, Bytes(20, 3))), Bytes{0x18, 0x01, 0x22, 0x00}})},
      {"list refs", encoded(ListRefsRequest{.repo_id = "r", .prefix = "refs/heads/"}),
       cat({ld(1, text("r")), ld(2, text("refs/heads/"))})},
      {"blob range of zeros", encoded(GetBlobRequest{.range = BlobRange{}}), Bytes{0x1A, 0x00}},
      {"blob range", encoded(GetBlobRequest{.range = BlobRange{.offset = 1, .length = 2}}),
       Bytes{0x1A, 0x04, 0x08, 0x01, 0x10, 0x02}},
      {"timestamp zero", encoded(Timestamp{}), {}},
      {"timestamp negative nanos", encoded(Timestamp{.seconds = 1, .nanos = -1}),
       cat({Bytes{0x08, 0x01, 0x10}, Bytes(9, 0xFF), Bytes{0x01}})},
      {"snapshot with empty message keeps the op id",
       encoded(SnapshotChangeRequest{.change_id = change_of(0), .last_op_id = 0}),
       cat({ld(2, ld(1, Bytes(16, 0))), Bytes{0x18, 0x00}})},
      {"snapshot without op id", encoded(SnapshotChangeRequest{.message = "m"}), ld(4, text("m"))},
      {"snapshot's further fields in order",
       encoded(SnapshotChangeRequest{.author_name = "a",
                                     .author_login = "l",
                                     .author_time = Timestamp{},
                                     .committer_email = "e",
                                     .committer_time = Timestamp{.seconds = 2}}),
       cat({ld(5, text("a")), ld(7, text("l")), Bytes{0x42, 0x00}, ld(10, text("e")),
            Bytes{0x5A, 0x02, 0x08, 0x02}})},
      {"create change", encoded(CreateChangeRequest{.repo_id = "r", .parent_oids = {oid_of(4)}}),
       cat({ld(1, text("r")), ld(4, ld(1, Bytes(20, 4)))})},
  };
  // Each case carries its name, so a failure reports which encoding differed.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// The outer field number of each expectation is the alternative's variant index. 0755 (493)
// encodes as 0xED 0x03.
TEST(Encode, FileOperations) {
  // 33188 splits into seven-bit groups 0x24, 0x03, 0x02, giving 0xA4 0x83 0x02 after the key 0x18.
  const Bytes mode_644{0x18, 0xA4, 0x83, 0x02};
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  } cases[] = {
      {"create with empty content and the default mode",
       op_bytes({CreateFile{.path = "a", .source = Bytes{}, .mode = 33188}}),
       ld(1, cat({ld(1, text("a")), Bytes{0x22, 0x00}, mode_644}))},
      // The content member keeps its place before the mode, whatever its number.
      {"create with content",
       op_bytes({CreateFile{.path = "a", .source = Bytes{'x'}, .mode = 33188}}),
       ld(1, cat({ld(1, text("a")), ld(4, text("x")), mode_644}))},
      {"create from a blob", op_bytes({CreateFile{.path = "a", .source = oid_of(5)}}),
       ld(1, cat({ld(1, text("a")), ld(2, ld(1, Bytes(20, 5)))}))},
      {"create with no source and no mode", op_bytes({CreateFile{.path = "a"}}),
       ld(1, ld(1, text("a")))},
      {"delete, not recursive", op_bytes({DeletePath{.path = "d"}}), ld(2, ld(1, text("d")))},
      {"delete, recursive", op_bytes({DeletePath{.path = "d", .recursive = true}}),
       ld(2, cat({ld(1, text("d")), Bytes{0x10, 0x01}}))},
      {"move", op_bytes({MovePath{.from_path = "a", .to_path = "b"}}),
       ld(3, cat({ld(1, text("a")), ld(2, text("b"))}))},
      {"set mode", op_bytes({SetMode{.path = "a", .mode = 0755}}),
       ld(4, cat({ld(1, text("a")), Bytes{0x10, 0xED, 0x03}}))},
      {"set symlink", op_bytes({SetSymlink{.path = "l", .target = "t"}}),
       ld(5, cat({ld(1, text("l")), ld(2, text("t"))}))},
      {"modify with empty content", op_bytes({ModifyFile{.path = "a", .source = Bytes{}}}),
       ld(6, cat({ld(1, text("a")), Bytes{0x1A, 0x00}}))},
      {"modify from a blob", op_bytes({ModifyFile{.path = "a", .source = oid_of(6)}}),
       ld(6, cat({ld(1, text("a")), ld(2, ld(1, Bytes(20, 6)))}))},
      {"no operation chosen", op_bytes({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(Encode, ApplyOpsCarriesZeroOpIdAndEachOp) {
  // An op id of 0 is present, so 0x18 0x00 must appear.
  ApplyOpsRequest req{.repo_id = "r", .change_id = change_of(1), .last_op_id = 0};
  req.ops.push_back(Op{ModifyFile{.path = "f", .source = Bytes{'x', 'y'}}});
  // An Op with nothing chosen is still a repeated element: 0x22 0x00.
  req.ops.push_back(Op{});
  Bytes expected =
      cat({ld(1, text("r")), ld(2, ld(1, Bytes(16, 1))), Bytes{0x18, 0x00},
           ld(4, ld(6, cat({ld(1, text("f")), ld(3, text("xy"))}))), Bytes{0x22, 0x00}});
  EXPECT_EQ(encoded(req), expected);

  req.client_token = "t";
  req.last_op_id = 7;
  Bytes tail = encoded(req);
  // The token is written last, so it fills the final three bytes: key 0x2A, length 1, 't'.
  EXPECT_EQ(Bytes(tail.end() - 3, tail.end()), ld(5, text("t")));
}

TEST(Encode, ChangeLabelsWriteChosenMembers) {
  CreateChangeRequest req;
  // -1 is sign-extended into ten bytes after key 0x28.
  req.flags = -1;
  // Each label shows one kept empty form: an empty list (0x1A 0x00), a value holding nothing, an
  // empty string (0x0A 0x00), and a zero number (0x18 0x00).
  req.labels.push_back(ChangeLabel{.key = "k", .value = ChangeLabelList{}});
  req.labels.push_back(ChangeLabel{.value = ChangeLabelValue{}});
  req.labels.push_back(ChangeLabel{.value = ChangeLabelValue{std::string()}});
  req.labels.push_back(
      ChangeLabel{.value = ChangeLabelList{{ChangeLabelItem{.name = "n", .value = std::int32_t{0}},
                                            ChangeLabelItem{.value = std::int32_t{-2}}}}});
  // -2 as a sign-extended varint: 0xFE, eight 0xFF bytes, then 0x01.
  Bytes minus_two = cat({Bytes{0xFE}, Bytes(8, 0xFF), Bytes{0x01}});
  Bytes expected = cat({
      cat({Bytes{0x28}, Bytes(9, 0xFF), Bytes{0x01}}),  // flags -1, sign-extended
      ld(6, cat({ld(1, text("k")), Bytes{0x1A, 0x00}})),
      ld(6, Bytes{0x12, 0x00}),
      ld(6, ld(2, Bytes{0x0A, 0x00})),
      ld(6, ld(3, cat({ld(1, cat({ld(1, text("n")), Bytes{0x18, 0x00}})),
                       ld(1, cat({Bytes{0x18}, minus_two}))}))),
  });
  EXPECT_EQ(encoded(req), expected);
}

TEST(Encode, AppendsToTheBuffer) {
  Bytes out{0x01};
  // The test expects the leading 0x01 to remain, with the message added after it.
  encode(ResolveRefRequest{.ref_name = "x"}, out);
  EXPECT_EQ(out, cat({Bytes{0x01}, ld(2, text("x"))}));
}

}  // namespace
}  // namespace kivo::protocol
