// Our codec against libprotobuf's generated code for the same contract: random messages (every
// field, oneof member and presence state, repeated fields, unknown fields of every wire type, and
// concatenated replies that merge) must mean the same to both.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "kivo/vcs/vcs.pb.h"
#include "protocol/codec.h"

namespace kivo::protocol {
namespace {

namespace pb = ::kivo::vcs;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownFieldSet;

// Each message type is filled from sixty seeds. A response decodes two inputs per seed: one reply
// and two replies back to back.
constexpr int kSeeds = 60;

// Fills every kind of field through reflection.
class Filler {
 public:
  // The seed fixes the whole sequence of random choices, so a failing seed rebuilds the same
  // message. `unknowns` adds unknown fields; only responses ask for them.
  Filler(std::uint64_t seed, bool unknowns) : rng_(seed), unknowns_(unknowns) {}

  void fill(Message& m) {
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    if (d->name() == "Oid" || d->name() == "ChangeId") {
      // The ids are fixed-size on our side; an id message without a value is tested apart.
      r->SetString(&m, d->field(0), bytes(d->name() == "Oid" ? kObjectIdSize : kChangeIdSize));
    } else {
      for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
        const auto* oneof = d->oneof_decl(i);  // real oneofs come before synthetic ones
        // `pick` runs from 0 to field_count, and the last value sets no member. With two members,
        // for example, a pick of 2 leaves the oneof unset, so every presence state occurs.
        int pick = static_cast<int>(rng_() % (oneof->field_count() + 1));
        if (pick < oneof->field_count()) put(m, oneof->field(pick));
      }
      for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        // Real oneof members were handled above. A proto3 optional field sits in a synthetic
        // oneof, for which real_containing_oneof is null, so it is treated here like any other
        // field. Skipping 20% of fields leaves them absent, and repeated fields get 0 to 3 items.
        if (f->real_containing_oneof() != nullptr || coin(0.2)) continue;
        int count = f->is_repeated() ? static_cast<int>(rng_() % 4) : 1;
        for (int j = 0; j < count; ++j) put(m, f);
      }
    }
    if (unknowns_ && coin(0.5)) {
      // Only for GetChangeResponse may an unknown field take number 3 as well as 900–909; nested
      // groups never use 3.
      add_unknowns(r->MutableUnknownFields(&m), d->name() == "GetChangeResponse", 0);
    }
  }

 private:
  bool coin(double p) { return std::uniform_real_distribution<>(0, 1)(rng_) < p; }

  // Edge values come often: 0, 1, small values under 300 (which cross the one-byte varint limit at
  // 128), all bits set, and a fully random value.
  std::uint64_t number() {
    switch (rng_() % 5) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return rng_() % 300;
      case 3:
        // All bits set. Cast to int32, this becomes -1, which protobuf writes as a ten-byte
        // varint.
        return ~std::uint64_t{0};
      default:
        return rng_();
    }
  }

  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    // Each byte gets any value from 0 to 255.
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }

  std::string text() {
    static const char* const kPieces[] = {"a",
                                          "src/",
                                          "main.rs",
                                          " ",
                                          "\xC3\xA9",
                                          "\xE4\xB8\xAD",
                                          "\xF0\x9F\x98\x80",
                                          "refs/heads/",
                                          "long-enough-text"};
    std::string s;
    // The text is made of 0 to 5 whole pieces, so a string field always holds complete sequences
    // from this list, never random bytes.
    for (std::uint64_t n = rng_() % 6; n > 0; --n) s += kPieces[rng_() % std::size(kPieces)];
    return s;
  }

  void put(Message& m, const FieldDescriptor* f) {
    const auto* r = m.GetReflection();
    bool rep = f->is_repeated();
    // One number is drawn per call and truncated to the field's type. For example, all bits set
    // becomes -1 as an int32 and 0xFFFFFFFF as a uint32.
    std::uint64_t v = number();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(&m, f, static_cast<std::int32_t>(v))
            : r->SetInt32(&m, f, static_cast<std::int32_t>(v));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(&m, f, static_cast<std::int64_t>(v))
            : r->SetInt64(&m, f, static_cast<std::int64_t>(v));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(&m, f, static_cast<std::uint32_t>(v))
            : r->SetUInt32(&m, f, static_cast<std::uint32_t>(v));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        // A bool takes the number's low bit.
        rep ? r->AddBool(&m, f, v & 1) : r->SetBool(&m, f, v & 1);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        // The values 7 and -3 lie outside TreeEntryKind's 0–4. Proto3 enums keep unknown numbers,
        // so these must pass through the int32 `kind` fields unchanged.
        static const int kValues[] = {0, 1, 2, 3, 4, 7, -3};
        int e = kValues[rng_() % std::size(kValues)];
        rep ? r->AddEnumValue(&m, f, e) : r->SetEnumValue(&m, f, e);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // A bytes field gets 0 to 39 random bytes; a string field gets text().
        std::string s = f->type() == FieldDescriptor::TYPE_BYTES ? bytes(rng_() % 40) : text();
        rep ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // A nested message is filled recursively. For a repeated field, each call adds one item.
        fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f));
        break;
      default:
        // FAIL returns from put, so the field is left unset after the failure is recorded.
        FAIL() << "field type not in the contract: " << f->full_name();
    }
  }

  void add_unknowns(UnknownFieldSet* u, bool field_three_free, int depth) {
    // Adds 1 to 4 unknown fields, each of one of five wire types.
    for (std::uint64_t n = 1 + rng_() % 4; n > 0; --n) {
      int field = field_three_free && coin(0.5) ? 3 : 900 + static_cast<int>(rng_() % 10);
      switch (rng_() % 5) {
        case 0:
          u->AddVarint(field, number());
          break;
        case 1:
          u->AddFixed32(field, static_cast<std::uint32_t>(rng_()));
          break;
        case 2:
          u->AddFixed64(field, rng_());
          break;
        case 3:
          u->AddLengthDelimited(field, bytes(rng_() % 30));
          break;
        default:
          // Groups nest to at most depth 3. At that depth this branch adds nothing, so fewer
          // fields may be written.
          if (depth < 3) add_unknowns(u->AddGroup(field), false, depth + 1);
      }
    }
  }

  std::mt19937_64 rng_;
  bool unknowns_;
};

void expect_same(const Message& expected, const Message& actual) {
  google::protobuf::util::MessageDifferencer differ;
  std::string report;
  // The report collects every difference, so a failure shows all of them, not just the first.
  differ.ReportDifferencesToString(&report);
  EXPECT_TRUE(differ.Compare(expected, actual)) << report;
}

// ---- Ours to libprotobuf (responses) ------------------------------------------------------------

template <std::size_t N>
std::string raw(const std::array<std::uint8_t, N>& b) {
  // Copies all N fixed bytes into the std::string that libprotobuf uses for bytes fields.
  return std::string(reinterpret_cast<const char*>(b.data()), N);
}
std::string raw(const Bytes& b) { return std::string(b.begin(), b.end()); }

void to_proto(const Oid& m, pb::Oid* p) { p->set_value(raw(m.value)); }
void to_proto(const ChangeId& m, pb::ChangeId* p) { p->set_value(raw(m.bytes())); }
void to_proto(const Timestamp& m, pb::Timestamp* p) {
  p->set_seconds(m.seconds);
  p->set_nanos(m.nanos);
}

// A nested message is written only when ours holds it, so absent stays unset on the libprotobuf
// side. Plain scalars are always set, since proto3 treats a zero as unset.
#define KIVO_OPT(field) \
  if (m.field) to_proto(*m.field, p->mutable_##field())
// Each item of a repeated field becomes its own nested message, in order.
#define KIVO_REP(field) \
  for (const auto& item : m.field) to_proto(item, p->add_##field())

void to_proto(const Commit& m, pb::Commit* p) {
  KIVO_OPT(oid);
  KIVO_OPT(tree_oid);
  KIVO_REP(parent_oids);
  p->set_author_name(m.author_name);
  p->set_author_email(m.author_email);
  KIVO_OPT(author_time);
  p->set_committer_name(m.committer_name);
  p->set_committer_email(m.committer_email);
  KIVO_OPT(committer_time);
  p->set_message(m.message);
  p->set_has_conflicts(m.has_conflicts);
}
void to_proto(const Change& m, pb::Change* p) {
  KIVO_OPT(id);
  KIVO_OPT(current_commit_oid);
  KIVO_OPT(created_at);
  KIVO_OPT(updated_at);
  p->set_last_op_id(m.last_op_id);
  p->set_is_conflicted(m.is_conflicted);
  KIVO_OPT(current_commit);
}
void to_proto(const BookmarkInfo& m, pb::BookmarkInfo* p) {
  p->set_bookmark_name(m.bookmark_name);
  KIVO_OPT(commit_oid);
  p->set_update_seq(m.update_seq);
  KIVO_OPT(updated_at);
}
void to_proto(const RefInfo& m, pb::RefInfo* p) {
  p->set_ref_name(m.ref_name);
  KIVO_OPT(target_oid);
  p->set_kind(m.kind);
  p->set_update_seq(m.update_seq);
  KIVO_OPT(updated_at);
  KIVO_OPT(change_id);
}
void to_proto(const TreeEntry& m, pb::TreeEntry* p) {
  p->set_name(m.name);
  p->set_mode(m.mode);
  // The kind number is cast as is, keeping values such as 7 and -3 that are outside the
  // enumeration.
  p->set_kind(static_cast<pb::TreeEntryKind>(m.kind));
  KIVO_OPT(target_oid);
  p->set_size_bytes(m.size_bytes);
  p->set_symlink_target(m.symlink_target);
}
void to_proto(const ConflictInfo& m, pb::ConflictInfo* p) {
  p->set_path(m.path);
  KIVO_REP(adds);
  KIVO_REP(removes);
}
void to_proto(const GetChangeResponse& m, pb::GetChangeResponse* p) {
  KIVO_OPT(change);
  // The files are plain strings, added directly rather than through to_proto.
  for (const auto& f : m.files) p->add_files(f);
  KIVO_REP(conflicts);
}
void to_proto(const GetCommitResponse& m, pb::GetCommitResponse* p) { KIVO_OPT(commit); }
void to_proto(const ResolveRefResponse& m, pb::ResolveRefResponse* p) { KIVO_OPT(ref); }
void to_proto(const ListChangesResponse& m, pb::ListChangesResponse* p) {
  KIVO_REP(changes);
  // Set even when empty, which proto3 treats as unset.
  p->set_next_page_token(raw(m.next_page_token));
}
void to_proto(const CreateChangeResponse& m, pb::CreateChangeResponse* p) { KIVO_OPT(change); }
void to_proto(const MoveBookmarkResponse& m, pb::MoveBookmarkResponse* p) { KIVO_OPT(bookmark); }
void to_proto(const CreateBookmarkResponse& m, pb::CreateBookmarkResponse* p) {
  KIVO_OPT(bookmark);
}
void to_proto(const SnapshotChangeResponse& m, pb::SnapshotChangeResponse* p) {
  KIVO_OPT(change_id);
  KIVO_OPT(commit_oid);
  p->set_evolog_id(m.evolog_id);
  p->set_compacted_through_op_id(m.compacted_through_op_id);
}
void to_proto(const BlobChunk& m, pb::BlobChunk* p) {
  p->set_data(raw(m.data));
  p->set_eof(m.eof);
}
void to_proto(const ApplyOpsResponse& m, pb::ApplyOpsResponse* p) {
  KIVO_OPT(change_id);
  p->set_previous_last_op_id(m.previous_last_op_id);
  p->set_last_op_id(m.last_op_id);
  p->set_applied_ops_count(m.applied_ops_count);
}
void to_proto(const ListRefsResponse& m, pb::ListRefsResponse* p) {
  KIVO_REP(refs);
  p->set_next_page_token(raw(m.next_page_token));
}
void to_proto(const ListTreeResponse& m, pb::ListTreeResponse* p) {
  KIVO_REP(entries);
  p->set_next_page_token(raw(m.next_page_token));
}

#undef KIVO_OPT
#undef KIVO_REP

// ---- libprotobuf to ours (requests) -------------------------------------------------------------

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Oid from_proto(const pb::Oid& p) {
  Oid o;
  // Copies exactly kObjectIdSize bytes. This depends on Filler always giving an Oid that many
  // bytes.
  std::memcpy(o.value.data(), p.value().data(), kObjectIdSize);
  return o;
}
ChangeId from_proto(const pb::ChangeId& p) {
  ChangeId::Bytes b;
  std::memcpy(b.data(), p.value().data(), kChangeIdSize);
  return ChangeId(b);
}
Timestamp from_proto(const pb::Timestamp& p) { return {p.seconds(), p.nanos()}; }
PageRequest from_proto(const pb::PageRequest& p) {
  return {p.page_size(), bytes_of(p.page_token())};
}
BlobRange from_proto(const pb::BlobRange& p) { return {p.offset(), p.length()}; }
// The identity overload lets KIVO_OPT copy the optional last_op_id like a message field.
std::uint64_t from_proto(std::uint64_t v) { return v; }

// Presence is read through has_. For last_op_id, has_ is true even when the value is 0, so ours
// keeps it and writes it.
#define KIVO_OPT(field) \
  if (p.has_##field()) m.field = from_proto(p.field())
#define KIVO_REP(field) \
  for (const auto& item : p.field()) m.field.push_back(from_proto(item))

template <class P>
FileSource source_of(const P& p, bool blob, bool content, const std::string& bytes) {
  if (blob) return from_proto(p.blob_oid());
  if (content) return bytes_of(bytes);
  return std::monostate{};
}

Op from_proto(const pb::Op& p) {
  Op op;
  // Each case builds the matching alternative. OP_NOT_SET leaves the monostate, which writes
  // nothing.
  switch (p.op_case()) {
    case pb::Op::kCreateFile: {
      const auto& c = p.create_file();
      op.op = CreateFile{c.path(), source_of(c, c.has_blob_oid(), c.has_content(), c.content()),
                         c.mode()};
      break;
    }
    case pb::Op::kDeletePath:
      op.op = DeletePath{p.delete_path().path(), p.delete_path().recursive()};
      break;
    case pb::Op::kMovePath:
      op.op = MovePath{p.move_path().from_path(), p.move_path().to_path()};
      break;
    case pb::Op::kSetMode:
      op.op = SetMode{p.set_mode().path(), p.set_mode().mode()};
      break;
    case pb::Op::kSetSymlink:
      op.op = SetSymlink{p.set_symlink().path(), p.set_symlink().target()};
      break;
    case pb::Op::kModifyFile: {
      const auto& c = p.modify_file();
      op.op = ModifyFile{c.path(), source_of(c, c.has_blob_oid(), c.has_content(), c.content())};
      break;
    }
    case pb::Op::OP_NOT_SET:
      break;
  }
  return op;
}

template <class P>
ChangeLabelScalar scalar_of(const P& p, bool text, bool number) {
  // Text comes first, then number; neither gives monostate, mirroring source_of.
  if (text) return p.text();
  if (number) return p.number();
  return std::monostate{};
}

ChangeLabel from_proto(const pb::ChangeLabel& p) {
  // With neither single nor list set, `value` stays monostate.
  ChangeLabel label{.key = p.key()};
  if (p.has_single()) {
    label.value =
        ChangeLabelValue{scalar_of(p.single(), p.single().has_text(), p.single().has_number())};
  } else if (p.has_list()) {
    ChangeLabelList list;
    for (const auto& item : p.list().items()) {
      list.items.push_back({item.name(), scalar_of(item, item.has_text(), item.has_number())});
    }
    label.value = list;
  }
  return label;
}

GetChangeRequest from_proto(const pb::GetChangeRequest& p) {
  // Scalars are copied as is; optional messages follow through KIVO_OPT.
  GetChangeRequest m{.repo_id = p.repo_id()};
  KIVO_OPT(change_id);
  return m;
}
GetCommitRequest from_proto(const pb::GetCommitRequest& p) {
  GetCommitRequest m{.repo_id = p.repo_id()};
  KIVO_OPT(commit_oid);
  return m;
}
ResolveRefRequest from_proto(const pb::ResolveRefRequest& p) { return {p.repo_id(), p.ref_name()}; }
ListChangesRequest from_proto(const pb::ListChangesRequest& p) {
  ListChangesRequest m{.repo_id = p.repo_id()};
  KIVO_OPT(commit_oid);
  KIVO_OPT(page);
  return m;
}
CreateChangeRequest from_proto(const pb::CreateChangeRequest& p) {
  CreateChangeRequest m{.repo_id = p.repo_id(), .flags = p.flags()};
  KIVO_REP(parent_oids);
  KIVO_REP(labels);
  return m;
}
MoveBookmarkRequest from_proto(const pb::MoveBookmarkRequest& p) {
  MoveBookmarkRequest m{.repo_id = p.repo_id(),
                        .bookmark_name = p.bookmark_name(),
                        .expected_update_seq = p.expected_update_seq()};
  KIVO_OPT(commit_oid);
  return m;
}
CreateBookmarkRequest from_proto(const pb::CreateBookmarkRequest& p) {
  CreateBookmarkRequest m{.repo_id = p.repo_id(), .bookmark_name = p.bookmark_name()};
  KIVO_OPT(commit_oid);
  return m;
}
SnapshotChangeRequest from_proto(const pb::SnapshotChangeRequest& p) {
  SnapshotChangeRequest m{.repo_id = p.repo_id(),
                          .message = p.message(),
                          .author_name = p.author_name(),
                          .author_email = p.author_email(),
                          .author_login = p.author_login(),
                          .committer_name = p.committer_name(),
                          .committer_email = p.committer_email()};
  KIVO_OPT(change_id);
  KIVO_OPT(last_op_id);
  KIVO_OPT(author_time);
  KIVO_OPT(committer_time);
  return m;
}
GetBlobRequest from_proto(const pb::GetBlobRequest& p) {
  GetBlobRequest m{.repo_id = p.repo_id()};
  KIVO_OPT(blob_oid);
  KIVO_OPT(range);
  return m;
}
ApplyOpsRequest from_proto(const pb::ApplyOpsRequest& p) {
  ApplyOpsRequest m{.repo_id = p.repo_id(), .client_token = p.client_token()};
  KIVO_OPT(change_id);
  KIVO_OPT(last_op_id);
  KIVO_REP(ops);
  return m;
}
ListRefsRequest from_proto(const pb::ListRefsRequest& p) {
  ListRefsRequest m{.repo_id = p.repo_id(), .prefix = p.prefix()};
  KIVO_OPT(page);
  return m;
}
ListTreeRequest from_proto(const pb::ListTreeRequest& p) {
  ListTreeRequest m{.repo_id = p.repo_id(), .with_sizes = p.with_sizes()};
  KIVO_OPT(tree_oid);
  KIVO_OPT(page);
  return m;
}

#undef KIVO_OPT
#undef KIVO_REP

// libprotobuf writes a file's content after its mode (field order); we write it in its place.
bool moves_content_before_mode(const Message& m) {
  // Only ApplyOpsRequest can carry a create-file; every other message keeps libprotobuf's byte
  // order.
  const auto* apply = dynamic_cast<const pb::ApplyOpsRequest*>(&m);
  if (apply == nullptr) return false;
  for (const auto& op : apply->ops()) {
    // Proto3 does not write a mode of 0, so the order can only differ when content is set and the
    // mode is non-zero.
    if (op.has_create_file() && op.create_file().has_content() && op.create_file().mode() != 0) {
      return true;
    }
  }
  return false;
}

// ---- The checks ---------------------------------------------------------------------------------

template <class Ours, class Pb>
void check_response() {
  // The message name labels every failure in this loop.
  SCOPED_TRACE(Pb::descriptor()->name());
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    Pb a, b;
    Filler(seed, true).fill(a);
    // The second message uses seed+7919, so it differs from the first.
    Filler(seed + 7919, true).fill(b);
    // A reply and two replies back to back, which merge.
    for (const std::string& bytes :
         {a.SerializeAsString(), a.SerializeAsString() + b.SerializeAsString()}) {
      Pb expected;
      ASSERT_TRUE(expected.ParseFromString(bytes));
      // Unknown fields are dropped from the expected message because ours keeps none. Our decoder
      // must still skip every wire type, groups included.
      expected.DiscardUnknownFields();
      // Our decoder reads the same bytes through a span; a decode error fails the check and prints
      // the error.
      auto ours = decode<Ours>(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(ours.ok()) << fmt::format("{}", ours.error());
      Pb actual;
      // Converting ours back to a libprotobuf message lets MessageDifferencer compare field by
      // field.
      to_proto(*ours, &actual);
      expect_same(expected, actual);
    }
  }
}

template <class Ours, class Pb>
void check_request() {
  SCOPED_TRACE(Pb::descriptor()->name());
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    Pb original;
    // Requests get no unknown fields, since our request types have nowhere to keep them.
    Filler(seed, false).fill(original);
    Ours ours = from_proto(original);
    // The round trip runs libprotobuf to ours, then our encoder, then libprotobuf's parser. The
    // parsed message must equal the original.
    Bytes bytes = encode(ours);
    Pb parsed;
    ASSERT_TRUE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    expect_same(original, parsed);
    if (!moves_content_before_mode(original)) {
      // Beyond meaning, the bytes must match libprotobuf's own output, which checks field order.
      // The reordering case above is excused.
      EXPECT_EQ(raw(bytes), original.SerializeAsString()) << "field order differs";
    }
  }
}

TEST(CrossCheck, ResponsesDecodeAsLibprotobufParses) {
  check_response<GetChangeResponse, pb::GetChangeResponse>();
  check_response<GetCommitResponse, pb::GetCommitResponse>();
  check_response<ResolveRefResponse, pb::ResolveRefResponse>();
  check_response<ListChangesResponse, pb::ListChangesResponse>();
  check_response<CreateChangeResponse, pb::CreateChangeResponse>();
  check_response<MoveBookmarkResponse, pb::MoveBookmarkResponse>();
  check_response<CreateBookmarkResponse, pb::CreateBookmarkResponse>();
  check_response<SnapshotChangeResponse, pb::SnapshotChangeResponse>();
  check_response<BlobChunk, pb::BlobChunk>();
  check_response<ApplyOpsResponse, pb::ApplyOpsResponse>();
  check_response<ListRefsResponse, pb::ListRefsResponse>();
  check_response<ListTreeResponse, pb::ListTreeResponse>();
}

TEST(CrossCheck, RequestsParseWithLibprotobuf) {
  check_request<GetChangeRequest, pb::GetChangeRequest>();
  check_request<GetCommitRequest, pb::GetCommitRequest>();
  check_request<ResolveRefRequest, pb::ResolveRefRequest>();
  check_request<ListChangesRequest, pb::ListChangesRequest>();
  check_request<CreateChangeRequest, pb::CreateChangeRequest>();
  check_request<MoveBookmarkRequest, pb::MoveBookmarkRequest>();
  check_request<CreateBookmarkRequest, pb::CreateBookmarkRequest>();
  check_request<SnapshotChangeRequest, pb::SnapshotChangeRequest>();
  check_request<GetBlobRequest, pb::GetBlobRequest>();
  check_request<ApplyOpsRequest, pb::ApplyOpsRequest>();
  check_request<ListRefsRequest, pb::ListRefsRequest>();
  check_request<ListTreeRequest, pb::ListTreeRequest>();
}

// The random requests above never reorder without content and mode; this one does, on purpose.
TEST(CrossCheck, CreateFileContentBeforeModeStillParses) {
  pb::ApplyOpsRequest original;
  auto* create = original.add_ops()->mutable_create_file();
  create->set_path("p");
  // The content is empty but set. A chosen member is written even when empty, so content comes
  // before the non-zero mode, and only the meaning is compared.
  create->set_content("");
  create->set_mode(33188);
  Bytes bytes = encode(from_proto(original));
  pb::ApplyOpsRequest parsed;
  ASSERT_TRUE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  expect_same(original, parsed);
}

}  // namespace
}  // namespace kivo::protocol
