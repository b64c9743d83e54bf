// Decoders of the service's replies. The reader works on the whole reply: a nested message is
// bounded by its length, but a field inside it that runs past that length is read from the bytes
// that follow and then reported as "delimited length exceeded", so every malformed reply gets one
// well-defined text.

#include <cstring>

#include "protocol/codec.h"
#include "protocol/wire.h"
#include "support/text.h"

namespace kivo::protocol {
namespace {

using wire::WireType;

// Nested messages and groups, counted from the reply itself.
constexpr int kMaxDepth = 100;

// A decoded tag. Once key() succeeds, the field number is never 0 and the wire type is one of 0 to
// 5.
struct Key {
  std::uint32_t field;
  WireType type;
};

// Cursor over the whole reply, plus the first failure met. Every reader returns false on failure
// and leaves its reason in `error`. Callers stop at once and pass the false upwards, so `reason`
// comes from the failing step alone, and `path` grows as the failure unwinds through message_loop.
// `end` is always the reply's end, not the current message's limit, so a read inside a nested
// message can run past that message's length.
class Decoder {
 public:
  Decoder(const std::uint8_t* begin, const std::uint8_t* end) : p(begin), end(end) {}

  // Records the reason and returns false, so a caller can write `return fail(...)`. Callers stop
  // at the first false, so no later reason overwrites this one.
  bool fail(std::string reason) {
    error.reason = std::move(reason);
    return false;
  }
  // Counts bytes to the end of the whole reply, not of the enclosing message.
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // Fast path for a one-byte varint, one whose high bit is clear: e.g. byte 0x0A yields 10.
  // Anything longer, and input with no bytes left, goes to varint_slow.
  bool varint(std::uint64_t& v) {
    if (p < end && *p < 0x80) {
      v = *p++;
      return true;
    }
    return varint_slow(v);
  }

  // Splits the tag varint into field number (v >> 3) and wire type (v & 7). E.g. 0x0A gives field
  // 1 with type 2 (LengthDelimited), and 0x0E gives type 6, which fails. Values above 32 bits are
  // refused first. For {0x02, 0x00} the type check passes and the field-0 check reports "invalid
  // tag value: 0".
  bool key(Key& k) {
    std::uint64_t v;
    if (!varint(v)) return false;
    if (v > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", v));
    std::uint32_t type = static_cast<std::uint32_t>(v & 7);
    if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
    k.field = static_cast<std::uint32_t>(v >> 3);
    k.type = static_cast<WireType>(type);
    if (k.field == 0) return fail("invalid tag value: 0");
    return true;
  }

  // Checks a known field's wire type and names both types on failure, e.g. "invalid wire type:
  // Varint (expected LengthDelimited)".
  bool expect(Key k, WireType want) {
    if (k.type == want) return true;
    return fail(fmt::format("invalid wire type: {} (expected {})", wire::wire_type_name(k.type),
                            wire::wire_type_name(want)));
  }

  // Reads a length prefix and refuses one longer than what is left of the whole reply, so a later
  // `p += n` stays inside the buffer. It does not compare the length against a nested message's
  // limit; read_nested checks that afterwards.
  bool length(std::size_t& n) {
    std::uint64_t v;
    if (!varint(v)) return false;
    if (v > remaining()) return fail("buffer underflow");
    n = static_cast<std::size_t>(v);
    return true;
  }

  // Moves past a field that the message does not read. `depth` is the level of the message that
  // holds the field and bounds group nesting.
  bool skip(Key k, int depth);

  const std::uint8_t* p;
  const std::uint8_t* end;
  DecodeError error;

 private:
  // Adds 7 bits per byte, lowest group first, for at most wire::kMaxVarintLen bytes. E.g. 0xAC
  // 0x02 gives 0x2C | (0x02 << 7) = 300. Reaching the end of input or the length cap before a byte
  // below 0x80 fails as "invalid varint". At the tenth byte the shift is 63, so only that byte's
  // lowest bit lands in the result.
  bool varint_slow(std::uint64_t& v) {
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < wire::kMaxVarintLen; ++i) {
      if (p == end) break;
      std::uint8_t b = *p++;
      result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        v = result;
        return true;
      }
    }
    return fail("invalid varint");
  }
};

// Skips by wire type. Fixed-width values need all 8 or 4 of their bytes. A length-delimited value
// relies on length() for its bound. A group is skipped by reading keys until an EndGroup,
// recursing one level deeper into each inner field.
bool Decoder::skip(Key k, int depth) {
  std::uint64_t ignored;
  std::size_t n;
  switch (k.type) {
    case WireType::Varint:
      return varint(ignored);
    case WireType::SixtyFourBit:
      if (remaining() < 8) return fail("buffer underflow");
      p += 8;
      return true;
    case WireType::ThirtyTwoBit:
      if (remaining() < 4) return fail("buffer underflow");
      p += 4;
      return true;
    case WireType::LengthDelimited:
      if (!length(n)) return false;
      p += n;
      return true;
    // A group met at depth d occupies level d+1. A chain of groups directly in the reply (depth 0)
    // may therefore be 100 deep but not 101.
    case WireType::StartGroup:
      if (depth + 1 > kMaxDepth) return fail("recursion limit reached");
      // A reply that ends inside the group fails in key() as "invalid varint", since no byte is
      // left to read.
      for (;;) {
        Key inner;
        if (!key(inner)) return false;
        if (inner.type == WireType::EndGroup) {
          // The EndGroup must carry the StartGroup's field number: StartGroup 5 followed by
          // EndGroup 6 fails here.
          if (inner.field != k.field) return fail("unexpected end group tag");
          return true;
        }
        if (!skip(inner, depth + 1)) return false;
      }
    // An EndGroup met here has no open group at this level, e.g. a lone EndGroup key at the top of
    // the reply.
    case WireType::EndGroup:
      return fail("unexpected end group tag");
  }
  // Reached only for a WireType value outside the cases above.
  return fail("invalid wire type");
}

// ---- Field readers: each checks the wire type first ---------------------------------------------

bool read(Decoder& d, Key k, std::uint64_t& out) {
  // Base scalar reader. The int64, uint32, int32 and bool readers all go through it, so each of
  // them rejects a non-Varint wire type with the same text.
  return d.expect(k, WireType::Varint) && d.varint(out);
}

// Reinterprets all 64 bits with no zigzag step, so varint values at or above 2^63 come out
// negative.
bool read(Decoder& d, Key k, std::int64_t& out) {
  std::uint64_t v;
  if (!read(d, k, v)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// Keeps only the low 32 bits: e.g. 2^32 + 5 reads as 5.
bool read(Decoder& d, Key k, std::uint32_t& out) {
  std::uint64_t v;
  if (!read(d, k, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Keeps the low 32 bits and reinterprets them as signed. A ten-byte all-ones varint therefore
// reads as -1, the form proto3 writes for a negative int32.
bool read(Decoder& d, Key k, std::int32_t& out) {
  std::uint64_t v;
  if (!read(d, k, v)) return false;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

// Any non-zero varint reads as true, e.g. 2. A later occurrence overwrites an earlier one.
bool read(Decoder& d, Key k, bool& out) {
  std::uint64_t v;
  if (!read(d, k, v)) return false;
  out = v != 0;
  return true;
}

// Copies the payload after length() has confirmed that n bytes remain in the reply. A repeated
// occurrence replaces the earlier bytes instead of appending to them.
bool read(Decoder& d, Key k, Bytes& out) {
  std::size_t n;
  if (!d.expect(k, WireType::LengthDelimited) || !d.length(n)) return false;
  out.assign(d.p, d.p + n);
  d.p += n;
  return true;
}

// Points into the decoded buffer instead of copying, so the span is valid only while that buffer
// lives. A later occurrence repoints it.
bool read(Decoder& d, Key k, std::span<const std::uint8_t>& out) {
  std::size_t n;
  if (!d.expect(k, WireType::LengthDelimited) || !d.length(n)) return false;
  out = std::span<const std::uint8_t>(d.p, n);
  d.p += n;
  return true;
}

// Checks UTF-8 before assigning, so on failure `out` keeps its old value and `p` does not move.
// message_loop then adds the field path to the error.
bool read(Decoder& d, Key k, std::string& out) {
  std::size_t n;
  if (!d.expect(k, WireType::LengthDelimited) || !d.length(n)) return false;
  if (!support::is_utf8(std::string_view(reinterpret_cast<const char*>(d.p), n))) {
    return d.fail("invalid string value: data is not UTF-8 encoded");
  }
  out.assign(reinterpret_cast<const char*>(d.p), n);
  d.p += n;
  return true;
}

// Each occurrence appends one element, which the string reader fills in place. The whole decode
// fails if that read fails.
bool read(Decoder& d, Key k, std::vector<std::string>& out) {
  return read(d, k, out.emplace_back());
}

// ---- Messages -----------------------------------------------------------------------------------

// merge(d, limit, depth, message) reads fields until `limit`; depth is the message's own level.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, Oid& m);
// The message readers are declared ahead because they reach one another through read_nested: a
// Commit holds Oids and Timestamps, and a Change holds a Commit.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, ChangeId& m);
bool merge(Decoder& d, const std::uint8_t* limit, int depth, Timestamp& m);
bool merge(Decoder& d, const std::uint8_t* limit, int depth, Commit& m);
bool merge(Decoder& d, const std::uint8_t* limit, int depth, Change& m);
bool merge(Decoder& d, const std::uint8_t* limit, int depth, BookmarkInfo& m);
bool merge(Decoder& d, const std::uint8_t* limit, int depth, RefInfo& m);
bool merge(Decoder& d, const std::uint8_t* limit, int depth, TreeEntry& m);
bool merge(Decoder& d, const std::uint8_t* limit, int depth, ConflictInfo& m);

// A nested message field; `depth` is the level of the message that holds the field.
template <class M>
bool read_nested(Decoder& d, Key k, int depth, M& m) {
  // The wire type is checked before the depth budget and the length, so a Varint where a message
  // belongs reports the type mismatch rather than any later problem.
  if (!d.expect(k, WireType::LengthDelimited)) return false;
  // The reply itself is level 0, so a message at depth d opens level d+1. The check fails as soon
  // as that level would pass kMaxDepth.
  if (depth + 1 > kMaxDepth) return d.fail("recursion limit reached");
  std::size_t n;
  if (!d.length(n)) return false;
  // length() has already bounded n by the reply, so `limit` never lies past `end`.
  const std::uint8_t* limit = d.p + n;
  if (!merge(d, limit, depth + 1, m)) return false;
  // Catches a nested message whose last field ran past its declared length. E.g. a commit that
  // claims 2 bytes but whose varint continues into a third byte. message_loop stops once p reaches
  // or passes limit, so here p can only overshoot.
  if (d.p != limit) return d.fail("delimited length exceeded");
  return true;
}

// A singular message field decoded twice merges the second occurrence into the first.
template <class M>
bool read(Decoder& d, Key k, int depth, std::optional<M>& out) {
  // The message is created on its first occurrence, and later occurrences merge into it: scalars
  // overwrite and repeated fields append.
  if (!out) out.emplace();
  return read_nested(d, k, depth, *out);
}

template <class M>
bool read(Decoder& d, Key k, int depth, std::vector<M>& out) {
  // Each occurrence appends one element. If that element fails partway, the whole decode fails and
  // nothing of it is returned.
  return read_nested(d, k, depth, out.emplace_back());
}

// The fixed-size id messages: field 1 holds exactly N bytes, a later field 1 replaces it.
template <std::size_t N>
bool merge_fixed(Decoder& d, const std::uint8_t* limit, int depth, std::array<std::uint8_t, N>& v) {
  // Reads field 1 by hand rather than through length(). A length other than N fails with the
  // mismatch text before any bound check. A correct length with too few bytes left fails as "OID:
  // buffer underrun". Other fields are skipped. With no field 1, `v` keeps what it held, e.g.
  // zeros for a fresh id.
  while (d.p < limit) {
    Key k;
    if (!d.key(k)) return false;
    if (k.field != 1) {
      if (!d.skip(k, depth)) return false;
      continue;
    }
    if (!d.expect(k, WireType::LengthDelimited)) return false;
    std::uint64_t n;
    if (!d.varint(n)) return false;
    // E.g. 3 bytes for an Oid gives "OID length mismatch: expected 20, got 3". The ChangeId form
    // expects 16, so 20 bytes fails there.
    if (n != N) return d.fail(fmt::format("OID length mismatch: expected {}, got {}", N, n));
    if (d.remaining() < N) return d.fail("OID: buffer underrun");
    std::memcpy(v.data(), d.p, N);
    d.p += N;
  }
  return true;
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, Oid& m) {
  return merge_fixed(d, limit, depth, m.value);
}

// ChangeId is rebuilt from a byte array rather than filled in place. Its current bytes seed the
// array, so an id message with no field 1 keeps the old value, while a later field 1 replaces it.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, ChangeId& m) {
  ChangeId::Bytes bytes = m.bytes();
  if (!merge_fixed(d, limit, depth, bytes)) return false;
  m = ChangeId(bytes);
  return true;
}

// The outcome of reading one field: `name` is empty for a field the message does not define.
struct FieldRead {
  bool ok;
  std::string_view name;
};
// `ok` here is never consulted, because message_loop checks the name first.
constexpr FieldRead kUnknownField{true, {}};

// Reads keys until `limit`; `read_field` reads the fields it knows, the rest are skipped, and a
// failure names the message and field it happened in.
template <class ReadField>
bool message_loop(Decoder& d, const std::uint8_t* limit, int depth, std::string_view message,
                  ReadField&& read_field) {
  // Loops while p is below this message's limit, not the reply's end, and skips unknown fields at
  // this message's depth. When a field fails, it appends {message, field}, so the path reads
  // innermost first: Commit.oid before GetCommitResponse.commit. A failure in key() or skip() adds
  // no frame for this message, though enclosing messages still add theirs.
  while (d.p < limit) {
    Key k;
    if (!d.key(k)) return false;
    FieldRead r = read_field(k);
    if (r.name.empty()) {
      if (!d.skip(k, depth)) return false;
    } else if (!r.ok) {
      d.error.path.push_back({message, r.name});
      return false;
    }
  }
  return true;
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, Timestamp& m) {
  // Both fields take only the Varint wire type. E.g. seconds sent as SixtyFourBit fails with the
  // type mismatch, under the Timestamp.seconds frame.
  return message_loop(d, limit, depth, "Timestamp", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, m.seconds), "seconds"};
      case 2:
        return {read(d, k, m.nanos), "nanos"};
      default:
        return kUnknownField;
    }
  });
}

// Nested fields pass this message's own depth, and read_nested adds the level. parent_oids appends
// one Oid per occurrence; the other message fields are singular and merge.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, Commit& m) {
  return message_loop(d, limit, depth, "Commit", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.oid), "oid"};
      case 2:
        return {read(d, k, depth, m.tree_oid), "tree_oid"};
      case 3:
        return {read(d, k, depth, m.parent_oids), "parent_oids"};
      case 4:
        return {read(d, k, m.author_name), "author_name"};
      case 5:
        return {read(d, k, m.author_email), "author_email"};
      case 6:
        return {read(d, k, depth, m.author_time), "author_time"};
      case 7:
        return {read(d, k, m.committer_name), "committer_name"};
      case 8:
        return {read(d, k, m.committer_email), "committer_email"};
      case 9:
        return {read(d, k, depth, m.committer_time), "committer_time"};
      case 10:
        return {read(d, k, m.message), "message"};
      case 11:
        return {read(d, k, m.has_conflicts), "has_conflicts"};
      default:
        return kUnknownField;
    }
  });
}

// current_commit nests a full Commit one level below this Change, so the Commit's own nested
// fields sit two levels below it.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, Change& m) {
  return message_loop(d, limit, depth, "Change", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.id), "id"};
      case 2:
        return {read(d, k, depth, m.current_commit_oid), "current_commit_oid"};
      case 3:
        return {read(d, k, depth, m.created_at), "created_at"};
      case 4:
        return {read(d, k, depth, m.updated_at), "updated_at"};
      case 5:
        return {read(d, k, m.last_op_id), "last_op_id"};
      case 6:
        return {read(d, k, m.is_conflicted), "is_conflicted"};
      case 7:
        return {read(d, k, depth, m.current_commit), "current_commit"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, BookmarkInfo& m) {
  return message_loop(d, limit, depth, "BookmarkInfo", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, m.bookmark_name), "bookmark_name"};
      case 2:
        return {read(d, k, depth, m.commit_oid), "commit_oid"};
      case 3:
        return {read(d, k, m.update_seq), "update_seq"};
      case 4:
        return {read(d, k, depth, m.updated_at), "updated_at"};
      default:
        return kUnknownField;
    }
  });
}

// kind goes through the varint readers, so its stored value depends only on the raw varint. E.g.
// an all-ones varint read into a 32-bit signed field gives -1.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, RefInfo& m) {
  return message_loop(d, limit, depth, "RefInfo", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, m.ref_name), "ref_name"};
      case 2:
        return {read(d, k, depth, m.target_oid), "target_oid"};
      case 3:
        return {read(d, k, m.kind), "kind"};
      case 4:
        return {read(d, k, m.update_seq), "update_seq"};
      case 5:
        return {read(d, k, depth, m.updated_at), "updated_at"};
      case 6:
        return {read(d, k, depth, m.change_id), "change_id"};
      default:
        return kUnknownField;
    }
  });
}

// kind keeps whatever number arrives, including values outside any enumeration. Checking that
// number is left to whoever reads the entry.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, TreeEntry& m) {
  return message_loop(d, limit, depth, "TreeEntry", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, m.name), "name"};
      case 2:
        return {read(d, k, m.mode), "mode"};
      case 3:
        return {read(d, k, m.kind), "kind"};
      case 4:
        return {read(d, k, depth, m.target_oid), "target_oid"};
      case 5:
        return {read(d, k, m.size_bytes), "size_bytes"};
      case 6:
        return {read(d, k, m.symlink_target), "symlink_target"};
      default:
        return kUnknownField;
    }
  });
}

// adds and removes are repeated messages: each occurrence appends one element.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, ConflictInfo& m) {
  return message_loop(d, limit, depth, "ConflictInfo", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, m.path), "path"};
      case 2:
        return {read(d, k, depth, m.adds), "adds"};
      case 3:
        return {read(d, k, depth, m.removes), "removes"};
      default:
        return kUnknownField;
    }
  });
}

// Field 3 is not read. Like any unknown field it goes to skip(), whatever its wire type, so it
// cannot make the decode fail with a type mismatch.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, GetChangeResponse& m) {
  return message_loop(d, limit, depth, "GetChangeResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.change), "change"};
      case 2:
        return {read(d, k, m.files), "files"};
      case 4:
        return {read(d, k, depth, m.conflicts), "conflicts"};
      default:
        return kUnknownField;
    }
  });
}

// An empty reply leaves commit unset, since no field 1 is met.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, GetCommitResponse& m) {
  return message_loop(d, limit, depth, "GetCommitResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.commit), "commit"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, ResolveRefResponse& m) {
  return message_loop(d, limit, depth, "ResolveRefResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.ref), "ref"};
      default:
        return kUnknownField;
    }
  });
}

// next_page_token takes the Bytes reader, so it need not be UTF-8, unlike text fields.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, ListChangesResponse& m) {
  return message_loop(d, limit, depth, "ListChangesResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.changes), "changes"};
      case 2:
        return {read(d, k, m.next_page_token), "next_page_token"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, CreateChangeResponse& m) {
  return message_loop(d, limit, depth, "CreateChangeResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.change), "change"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, MoveBookmarkResponse& m) {
  return message_loop(d, limit, depth, "MoveBookmarkResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.bookmark), "bookmark"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, CreateBookmarkResponse& m) {
  return message_loop(d, limit, depth, "CreateBookmarkResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.bookmark), "bookmark"};
      default:
        return kUnknownField;
    }
  });
}

// change_id and commit_oid are id messages of different fixed sizes. An occurrence without field 1
// leaves either one at its default.
bool merge(Decoder& d, const std::uint8_t* limit, int depth, SnapshotChangeResponse& m) {
  return message_loop(d, limit, depth, "SnapshotChangeResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.change_id), "change_id"};
      case 2:
        return {read(d, k, depth, m.commit_oid), "commit_oid"};
      case 3:
        return {read(d, k, m.evolog_id), "evolog_id"};
      case 4:
        return {read(d, k, m.compacted_through_op_id), "compacted_through_op_id"};
      default:
        return kUnknownField;
    }
  });
}

// BlobChunk and BlobChunkView: the same fields, read into bytes of their own or in place.
template <class Chunk>
bool merge_chunk(Decoder& d, const std::uint8_t* limit, int depth, Chunk& m) {
  // One body serves both chunk types. Overload resolution on m.data picks the copying Bytes reader
  // or the in-place span reader. The error texts are therefore identical, and both name
  // "BlobChunk" in the path. Repeated data keeps only its last occurrence.
  return message_loop(d, limit, depth, "BlobChunk", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, m.data), "data"};
      case 2:
        return {read(d, k, m.eof), "eof"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, BlobChunk& m) {
  return merge_chunk(d, limit, depth, m);
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, BlobChunkView& m) {
  return merge_chunk(d, limit, depth, m);
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, ApplyOpsResponse& m) {
  return message_loop(d, limit, depth, "ApplyOpsResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.change_id), "change_id"};
      case 2:
        return {read(d, k, m.previous_last_op_id), "previous_last_op_id"};
      case 3:
        return {read(d, k, m.last_op_id), "last_op_id"};
      case 4:
        return {read(d, k, m.applied_ops_count), "applied_ops_count"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, ListRefsResponse& m) {
  return message_loop(d, limit, depth, "ListRefsResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.refs), "refs"};
      case 2:
        return {read(d, k, m.next_page_token), "next_page_token"};
      default:
        return kUnknownField;
    }
  });
}

bool merge(Decoder& d, const std::uint8_t* limit, int depth, ListTreeResponse& m) {
  return message_loop(d, limit, depth, "ListTreeResponse", [&](Key k) -> FieldRead {
    switch (k.field) {
      case 1:
        return {read(d, k, depth, m.entries), "entries"};
      case 2:
        return {read(d, k, m.next_page_token), "next_page_token"};
      default:
        return kUnknownField;
    }
  });
}

}  // namespace

// Starts at depth 0 with the reply's end as the limit. An empty span reads no field and yields a
// default message. On failure the partly built message is dropped and only the error is returned.
template <class M>
support::Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes.data(), bytes.data() + bytes.size());
  M message;
  if (!merge(d, d.end, 0, message)) return support::err(std::move(d.error));
  return message;
}

// The template body lives in this file, so decode<M> links only for the types instantiated here.
template support::Result<GetChangeResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<GetCommitResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<ResolveRefResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<ListChangesResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<CreateChangeResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<MoveBookmarkResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<CreateBookmarkResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<SnapshotChangeResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<BlobChunk, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<BlobChunkView, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<ApplyOpsResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<ListRefsResponse, DecodeError> decode(std::span<const std::uint8_t>);
template support::Result<ListTreeResponse, DecodeError> decode(std::span<const std::uint8_t>);

}  // namespace kivo::protocol

// Joins the path frames innermost first, each as "Message.field: ", then adds the reason. E.g.
// frames Commit.oid and GetCommitResponse.commit with reason "OID: buffer underrun" give "failed
// to decode Protobuf message: Commit.oid: GetCommitResponse.commit: OID: buffer underrun". The
// string_view formatter then applies any width or fill in the format spec.
auto fmt::formatter<kivo::protocol::DecodeError>::format(const kivo::protocol::DecodeError& e,
                                                         fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& frame : e.path) {
    text += frame.message;
    text += '.';
    text += frame.field;
    text += ": ";
  }
  text += e.reason;
  return fmt::formatter<std::string_view>::format(text, ctx);
}
