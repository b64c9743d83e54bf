/*
 * Converts wire tree entries into DirEntry values and renders kinds, objects and entries as debug
 * text. tree_entry_from_proto picks the entry's kind and object from the wire kind and copies the
 * name, size and mode. The debug_string overloads nest: an entry's text includes its object's text
 * and its kind's text.
 */
#include "data/types.h"

#include "support/text.h"
#include "support/trace.h"

namespace kivo::data {
namespace {

std::string debug_ids(const std::vector<protocol::ObjectIdBytes>& ids, bool pretty) {
  support::DebugList list(pretty);
  for (const auto& id : ids) list.entry(support::debug_bytes(id, pretty));
  return list.finish();
}

}  // namespace

// A conflict counts every side, so 2 adds and 1 remove give 3; a Tree or Blob carries exactly one
// id.
std::size_t EntryObject::id_count() const {
  if (const auto* c = std::get_if<Conflicted>(&v)) return c->adds.size() + c->removes.size();
  return 1;
}

DirEntry tree_entry_from_proto(protocol::TreeEntry entry) {
  // A missing target_oid gives a default-constructed id instead of a failure, so conversion always
  // yields an entry.
  const protocol::ObjectIdBytes id =
      entry.target_oid ? entry.target_oid->value : protocol::ObjectIdBytes{};
  DirEntry out;
  // The switch is on the raw int32 kind, so a value outside the enum still lands in the default
  // branch.
  switch (entry.kind) {
    case static_cast<std::int32_t>(protocol::TreeEntryKind::Tree):
      out.kind = EntryKind::Dir;
      out.object = {EntryObject::Tree{protocol::TreeId(id)}};
      break;
    case static_cast<std::int32_t>(protocol::TreeEntryKind::Symlink):
      out.kind = EntryKind::Symlink;
      out.object = {EntryObject::Blob{id}};
      break;
    default:
      // Blob and unknown kinds share this branch, but only a kind other than Blob logs the
      // warning.
      if (entry.kind != static_cast<std::int32_t>(protocol::TreeEntryKind::Blob)) {
        KIVO_WARN("kivo_core::kivo_data::types", "unknown tree entry kind, treating as File",
                  support::trace::field("kind", protocol::debug_string(entry.entry_kind())),
                  support::trace::field("name", entry.name));
      }
      out.kind = EntryKind::File;
      out.object = {EntryObject::Blob{id}};
      break;
  }
  // The name is moved only after the switch, because the warning above reads entry.name.
  out.name = std::move(entry.name);
  out.size = entry.size_bytes;
  out.mode = entry.mode;
  return out;
}

std::string_view debug_string(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "File";
    case EntryKind::Dir:
      return "Dir";
    case EntryKind::Symlink:
      return "Symlink";
  }
  // Only reached by a value cast outside the enumerators, which is shown as File.
  return "File";
}

std::string debug_string(const EntryObject& object, bool pretty) {
  if (const auto* t = std::get_if<EntryObject::Tree>(&object.v)) {
    return support::DebugTuple("Tree", pretty)
        .field(protocol::debug_string(t->id, pretty))
        .finish();
  }
  if (const auto* b = std::get_if<EntryObject::Blob>(&object.v)) {
    return support::DebugTuple("Blob", pretty).field(support::debug_bytes(b->id, pretty)).finish();
  }
  // Neither Tree nor Blob leaves Conflicted as the only alternative, so std::get cannot throw
  // here.
  const auto& c = std::get<EntryObject::Conflicted>(object.v);
  return support::DebugStruct("Conflicted", pretty)
      .field("adds", debug_ids(c.adds, pretty))
      .field("removes", debug_ids(c.removes, pretty))
      .finish();
}

std::string debug_string(const DirEntry& entry, bool pretty) {
  return support::DebugStruct("DirEntry", pretty)
      .field("name", support::debug_quoted(entry.name))
      .field("object", debug_string(entry.object, pretty))
      .field("size", std::to_string(entry.size))
      .field("mode", std::to_string(entry.mode))
      .field("kind", debug_string(entry.kind))
      .finish();
}

}  // namespace kivo::data
