// Encoders of the service's requests. Each message lists its fields once, in wire order, in a
// `fields` function that runs against two sinks: one that counts bytes and one that writes them,
// so the computed length and the bytes written cannot disagree.

#include <cstring>

#include "protocol/codec.h"
#include "protocol/wire.h"

namespace kivo::protocol {
namespace {

using wire::WireType;

// Oid goes through bytes_always, so all 20 bytes are written even when every one is zero. As field
// 1 of its own message that is 1 key byte, 1 length byte and 20 bytes, 22 in all.
template <class Sink>
void fields(Sink& s, const Oid& m) {
  s.bytes_always(1, m.value.data(), m.value.size());
}
template <class Sink>
void fields(Sink& s, const ChangeId& m) {
  // A change id is likewise always written in full: 16 bytes, 18 with key and length.
  s.bytes_always(1, m.bytes().data(), m.bytes().size());
}
template <class Sink>
void fields(Sink& s, const Timestamp& m) {
  s.varint(1, static_cast<std::uint64_t>(m.seconds));
  // nanos is sign-extended to 64 bits, so a negative value takes ten varint bytes. For example, -1
  // becomes nine 0xFF bytes and then 0x01.
  s.varint(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.nanos)));
}
template <class Sink>
void fields(Sink& s, const PageRequest& m) {
  s.varint(1, m.page_size);
  // An empty page_token is left out, as is a page_size of 0.
  s.bytes(2, m.page_token);
}

// A oneof's chosen member is written even when empty.
template <class Sink>
void source(Sink& s, std::uint32_t blob_field, std::uint32_t content_field, const FileSource& src) {
  // The blob alternative is nested as a message under blob_field, and raw content goes under
  // content_field. If the variant holds neither, nothing is written. Callers pass both numbers
  // because CreateFile puts content at 4 and ModifyFile puts it at 3.
  if (const auto* oid = std::get_if<Oid>(&src)) s.message(blob_field, *oid);
  if (const auto* content = std::get_if<Bytes>(&src)) {
    s.bytes_always(content_field, content->data(), content->size());
  }
}

template <class Sink>
void fields(Sink& s, const CreateFile& m) {
  s.string(1, m.path);
  // Bytes come out in call order, not field-number order, so CreateFile's content field 4 lands
  // before the mode field 3.
  source(s, 2, 4, m.source);
  // The mode 33188 encodes as key 0x18 followed by the varint bytes 0xA4 0x83 0x02.
  s.varint(3, m.mode);
}
template <class Sink>
void fields(Sink& s, const DeletePath& m) {
  s.string(1, m.path);
  // A false flag is omitted; true writes 0x10 0x01.
  s.varint(2, m.recursive);
}
template <class Sink>
void fields(Sink& s, const MovePath& m) {
  s.string(1, m.from_path);
  s.string(2, m.to_path);
}
template <class Sink>
void fields(Sink& s, const SetMode& m) {
  s.string(1, m.path);
  s.varint(2, m.mode);
}
template <class Sink>
void fields(Sink& s, const SetSymlink& m) {
  s.string(1, m.path);
  s.string(2, m.target);
}
template <class Sink>
void fields(Sink& s, const ModifyFile& m) {
  s.string(1, m.path);
  source(s, 2, 3, m.source);
}
template <class Sink>
void fields(Sink& s, const Op& m) {
  std::visit(
      [&](const auto& op) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(op)>, std::monostate>) {
          // The field number is the variant index. Index 0 is monostate, so CreateFile is 1
          // through ModifyFile at 6, and reordering the variant's alternatives renumbers the wire
          // fields. An Op with nothing chosen has an empty body.
          s.message(static_cast<std::uint32_t>(m.op.index()), op);
        }
      },
      m.op);
}

template <class Sink>
void scalar(Sink& s, std::uint32_t text_field, std::uint32_t number_field,
            const ChangeLabelScalar& v) {
  // The chosen member marks which alternative is held, so an empty string and a zero number are
  // both still written. A scalar holding neither writes nothing.
  if (const auto* text = std::get_if<std::string>(&v)) {
    s.bytes_always(text_field, text->data(), text->size());
  }
  if (const auto* number = std::get_if<std::int32_t>(&v)) {
    s.varint_always(number_field, static_cast<std::uint64_t>(static_cast<std::int64_t>(*number)));
  }
}
template <class Sink>
void fields(Sink& s, const ChangeLabelValue& m) {
  scalar(s, 1, 2, m.value);
}
template <class Sink>
void fields(Sink& s, const ChangeLabelItem& m) {
  s.string(1, m.name);
  scalar(s, 2, 3, m.value);
}
template <class Sink>
void fields(Sink& s, const ChangeLabelList& m) {
  // Each item becomes its own field-1 message, in list order; an empty list gives an empty body.
  for (const auto& item : m.items) s.message(1, item);
}
template <class Sink>
void fields(Sink& s, const ChangeLabel& m) {
  s.string(1, m.key);
  // Value and list come from one variant, so at most one of fields 2 and 3 appears.
  if (const auto* single = std::get_if<ChangeLabelValue>(&m.value)) s.message(2, *single);
  if (const auto* list = std::get_if<ChangeLabelList>(&m.value)) s.message(3, *list);
}

template <class Sink>
void fields(Sink& s, const GetChangeRequest& m) {
  s.string(1, m.repo_id);
  s.message(2, m.change_id);
}
template <class Sink>
void fields(Sink& s, const GetCommitRequest& m) {
  s.string(1, m.repo_id);
  s.message(2, m.commit_oid);
}
template <class Sink>
void fields(Sink& s, const ResolveRefRequest& m) {
  s.string(1, m.repo_id);
  s.string(2, m.ref_name);
}
template <class Sink>
void fields(Sink& s, const ListChangesRequest& m) {
  s.string(1, m.repo_id);
  s.message(2, m.commit_oid);
  s.message(3, m.page);
}
template <class Sink>
void fields(Sink& s, const CreateChangeRequest& m) {
  s.string(1, m.repo_id);
  // Each parent is a separate field-4 entry, kept in vector order.
  for (const auto& parent : m.parent_oids) s.message(4, parent);
  // flags is sign-extended, so -1 takes ten bytes after the key 0x28.
  s.varint(5, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.flags)));
  for (const auto& label : m.labels) s.message(6, label);
}
template <class Sink>
void fields(Sink& s, const MoveBookmarkRequest& m) {
  s.string(1, m.repo_id);
  s.string(2, m.bookmark_name);
  // A sequence of 0 is omitted; 300 encodes as 0x18 0xAC 0x02.
  s.varint(3, m.expected_update_seq);
  s.message(4, m.commit_oid);
}
template <class Sink>
void fields(Sink& s, const CreateBookmarkRequest& m) {
  s.string(1, m.repo_id);
  s.string(2, m.bookmark_name);
  s.message(3, m.commit_oid);
}
template <class Sink>
void fields(Sink& s, const SnapshotChangeRequest& m) {
  s.string(1, m.repo_id);
  s.message(2, m.change_id);
  // A present op id is written even when 0, giving 0x18 0x00, so a zero id stays distinct from an
  // absent one.
  if (m.last_op_id) s.varint_always(3, *m.last_op_id);
  s.string(4, m.message);
  s.string(5, m.author_name);
  s.string(6, m.author_email);
  s.string(7, m.author_login);
  // A present but empty Timestamp still yields key and zero length, 0x42 0x00.
  s.message(8, m.author_time);
  s.string(9, m.committer_name);
  s.string(10, m.committer_email);
  s.message(11, m.committer_time);
}
template <class Sink>
void fields(Sink& s, const BlobRange& m) {
  s.varint(1, m.offset);
  s.varint(2, m.length);
}
template <class Sink>
void fields(Sink& s, const GetBlobRequest& m) {
  s.string(1, m.repo_id);
  s.message(2, m.blob_oid);
  s.message(3, m.range);
}
template <class Sink>
void fields(Sink& s, const ApplyOpsRequest& m) {
  s.string(1, m.repo_id);
  s.message(2, m.change_id);
  if (m.last_op_id) s.varint_always(3, *m.last_op_id);
  // An Op with nothing chosen still adds a field-4 entry, 0x22 0x00.
  for (const auto& op : m.ops) s.message(4, op);
  s.string(5, m.client_token);
}
template <class Sink>
void fields(Sink& s, const ListRefsRequest& m) {
  s.string(1, m.repo_id);
  s.string(2, m.prefix);
  s.message(3, m.page);
}
template <class Sink>
void fields(Sink& s, const ListTreeRequest& m) {
  s.string(1, m.repo_id);
  s.message(2, m.tree_oid);
  s.varint(3, m.with_sizes);
  // A present but empty page is still written as 0x22 0x00, while an absent one is skipped.
  s.message(4, m.page);
}

// The sinks. Plain fields (`string`, `bytes`, `varint`) are written only when not empty or zero;
// the `_always` forms and present messages are written unconditionally.
template <class Derived>
class SinkBase {
 public:
  // These conditional forms forward to the derived sink's _always forms, so counting and writing
  // apply the same skip rules.
  void string(std::uint32_t field, const std::string& v) {
    if (!v.empty()) self().bytes_always(field, v.data(), v.size());
  }
  void bytes(std::uint32_t field, const Bytes& v) {
    if (!v.empty()) self().bytes_always(field, v.data(), v.size());
  }
  void varint(std::uint32_t field, std::uint64_t v) {
    if (v != 0) self().varint_always(field, v);
  }
  template <class M>
  void message(std::uint32_t field, const std::optional<M>& m) {
    // An absent optional writes nothing; a present one goes to the derived sink's message for the
    // contained type.
    if (m) self().message(field, *m);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// Counts bytes without writing them. The using-declaration keeps the base's optional overload
// visible beside this class's own message template, which would otherwise hide it.
class SizeSink : public SinkBase<SizeSink> {
 public:
  using SinkBase::message;

  void bytes_always(std::uint32_t field, const void*, std::size_t n) {
    // Key, length prefix and payload: a 20-byte id under field 1 counts 1 + 1 + 20 = 22.
    size += key_len(field) + wire::varint_len(n) + n;
  }
  void varint_always(std::uint32_t field, std::uint64_t v) {
    size += key_len(field) + wire::varint_len(v);
  }
  template <class M>
  void message(std::uint32_t field, const M& m) {
    // The nested size is counted first because the prefix length depends on it; 22 needs one
    // prefix byte, 128 would need two.
    std::size_t n = size_of(m);
    size += key_len(field) + wire::varint_len(n) + n;
  }

  template <class M>
  static std::size_t size_of(const M& m) {
    SizeSink s;
    fields(s, m);
    return s.size;
  }

  std::size_t size = 0;

 private:
  static std::size_t key_len(std::uint32_t field) {
    // A key's varint length depends only on the field number, since the wire type fills the low
    // three bits, so one wire type serves for counting every key.
    return wire::varint_len(wire::make_key(field, WireType::Varint));
  }
};

// Writes through p and advances it, with no bounds check; the caller must supply at least
// encoded_len bytes.
class WriteSink : public SinkBase<WriteSink> {
 public:
  using SinkBase::message;

  explicit WriteSink(std::uint8_t* out) : p(out) {}

  void bytes_always(std::uint32_t field, const void* data, std::size_t n) {
    p = wire::put_varint(p, wire::make_key(field, WireType::LengthDelimited));
    p = wire::put_varint(p, n);
    // memcpy is skipped for zero bytes because an empty container's data() may be null, and memcpy
    // needs valid pointers even for a count of 0.
    if (n != 0) std::memcpy(p, data, n);
    p += n;
  }
  void varint_always(std::uint32_t field, std::uint64_t v) {
    p = wire::put_varint(p, wire::make_key(field, WireType::Varint));
    p = wire::put_varint(p, v);
  }
  template <class M>
  void message(std::uint32_t field, const M& m) {
    p = wire::put_varint(p, wire::make_key(field, WireType::LengthDelimited));
    // The prefix comes from a separate counting pass over the same fields function, so it matches
    // what the next line writes. Each nesting level is counted again before it is written.
    p = wire::put_varint(p, SizeSink::size_of(m));
    fields(*this, m);
  }

  // Next byte to write; after encode_to it points one past the last byte written.
  std::uint8_t* p;
};

}  // namespace

template <class M>
std::size_t encoded_len(const M& message) {
  // This equals what encode_to writes, since both run the same fields function.
  return SizeSink::size_of(message);
}

template <class M>
std::uint8_t* encode_to(const M& message, std::uint8_t* out) {
  WriteSink s(out);
  fields(s, message);
  return s.p;
}

// This explicitly instantiates both entry points here for each listed type, so other files can
// link to them.
#define KIVO_ENCODABLE(M)                     \
  template std::size_t encoded_len(const M&); \
  template std::uint8_t* encode_to(const M&, std::uint8_t*);

KIVO_ENCODABLE(Timestamp)
KIVO_ENCODABLE(PageRequest)
KIVO_ENCODABLE(Op)
KIVO_ENCODABLE(GetChangeRequest)
KIVO_ENCODABLE(GetCommitRequest)
KIVO_ENCODABLE(ResolveRefRequest)
KIVO_ENCODABLE(ListChangesRequest)
KIVO_ENCODABLE(CreateChangeRequest)
KIVO_ENCODABLE(MoveBookmarkRequest)
KIVO_ENCODABLE(CreateBookmarkRequest)
KIVO_ENCODABLE(SnapshotChangeRequest)
KIVO_ENCODABLE(GetBlobRequest)
KIVO_ENCODABLE(ApplyOpsRequest)
KIVO_ENCODABLE(ListRefsRequest)
KIVO_ENCODABLE(ListTreeRequest)

#undef KIVO_ENCODABLE

}  // namespace kivo::protocol
