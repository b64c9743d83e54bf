/*
 * Implements InodeBacking's lookup of its stored object and tree id, and the mapping of tree modes
 * to permission bits. It also builds debug text for attributes, backings and invalidations. Times
 * print as seconds with nine nanosecond digits, and permissions print in octal.
 */
#include "core/inode.h"

#include <fmt/format.h>

#include "protocol/modes.h"
#include "support/overload.h"
#include "support/text.h"

namespace kivo::core {

// Only Stored and Ignored carry an object; Local and Ephemeral give nullptr.
const StoredObject* InodeBacking::stored_object() const {
  if (const auto* s = std::get_if<Stored>(&v)) return &s->object;
  if (const auto* i = std::get_if<Ignored>(&v)) return &i->object;
  return nullptr;
}

// A blob or conflict gives none, as does a backing without an object.
std::optional<protocol::TreeId> InodeBacking::tree() const {
  const StoredObject* object = stored_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* t = std::get_if<StoredObject::Tree>(&object->v)) return t->id;
  return std::nullopt;
}

std::uint16_t perm_from_mode(std::uint32_t mode) {
  switch (mode) {
    case protocol::tree_mode::kDir:
      return protocol::file_mode::kDirPerm;
    case protocol::tree_mode::kExec:
    // A submodule takes the executable bits, the same as an executable entry.
    case protocol::tree_mode::kSubmodule:
      return protocol::file_mode::kExecPerm;
    case protocol::tree_mode::kLink:
      return protocol::file_mode::kLinkPerm;
    // Any mode not listed, a regular file's included, gets the plain file bits.
    default:
      return protocol::file_mode::kFilePerm;
  }
}

namespace {

std::string fmt_time(WallTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The remainder is zero-padded to nine digits: 1.5 s after the epoch prints "1.500000000".
  return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

std::string debug_string(const InodeAttr& a, bool pretty) {
  // Pretty output puts each field on its own indented line.
  const char* sep = pretty ? ",\n    " : ", ";
  // Braces are doubled to print as literals, and perm is printed in octal, so 0644 shows as 644. A
  // parent that is absent, as for the root, prints as None.
  return fmt::format(
      "InodeAttr {{ parent: {}{}crtime: {}{}mtime: {}{}ino: {}{}size: {}{}uid: {}{}gid: {}{}"
      "perm: {:o}{}kind: {} }}",
      a.parent ? fmt::format("Some({})", *a.parent) : "None", sep, fmt_time(a.crtime), sep,
      fmt_time(a.mtime), sep, a.ino, sep, a.size, sep, a.uid, sep, a.gid, sep, a.perm, sep,
      data::debug_string(a.kind));
}

std::string debug_string(const InodeBacking& b, bool pretty) {
  return std::visit(
      support::Overload{
          [&](const InodeBacking::Ignored& i) {
            // Only the overlay's presence is shown, never the node's content.
            return fmt::format("Ignored({}, {})", data::debug_string(i.object, pretty),
                               i.overlay ? "Some(node)" : "None");
          },
          [&](const InodeBacking::Stored& s) {
            return fmt::format("Stored({})", data::debug_string(s.object, pretty));
          },
          [](const InodeBacking::Local&) { return std::string("Local"); },
          [](const InodeBacking::Ephemeral&) { return std::string("Ephemeral(node)"); },
      },
      b.v);
}

// The pretty flag has no effect here, and the entry name is printed quoted.
std::string debug_string(const Invalidation& i, bool) {
  return std::visit(
      support::Overload{
          [](const Invalidation::Inode& n) { return fmt::format("Inode({})", n.ino); },
          [](const Invalidation::Entry& e) {
            return fmt::format("Entry({}, {})", e.parent, support::debug_quoted(e.name));
          },
      },
      i.v);
}

}  // namespace kivo::core
