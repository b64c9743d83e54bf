/*
 * Renders the data layer's errors in two forms: a debug form built with DebugStruct and
 * DebugTuple, which names each variant and its fields, and a display form through fmt formatters.
 * Three private value types are wrapped by make_error_value into a shared ErrorValue, which is how
 * a Fault holds a message, an error code or a disk-cache failure next to a source location:
 * Message, SystemError and DiskCacheError. The error types nest (FsError may hold an InodeError,
 * which may hold a DataError, which may hold an ErrorWithContext or a Fault), and at each level
 * both forms hand the inner error to its own renderer.
 */
#include "data/errors.h"

#include "support/overload.h"
#include "support/source_path.h"
#include "support/text.h"

namespace kivo::data {
namespace {

using support::debug_quoted;
using support::DebugStruct;
using support::DebugTuple;
using support::Overload;

// An internal fault's message.
struct Message {
  // Shown unchanged in the display form and quoted in the debug form.
  std::string text;
};
// The debug form is only the quoted text, with no wrapper name. The pretty flag makes no
// difference here.
std::string debug_string(const Message& m, bool) { return debug_quoted(m.text); }

// An operating-system error code.
struct SystemError {
  // Only the code is kept. Category and message are read from it when the error is rendered.
  std::error_code code;
};
// Shows the numeric value, the category name and the message under the name "Os", so a bare code
// can be traced to its category.
std::string debug_string(const SystemError& e, bool pretty) {
  return DebugStruct("Os", pretty)
      .field("code", std::to_string(e.code.value()))
      .field("category", debug_quoted(e.code.category().name()))
      .field("message", debug_quoted(e.code.message()))
      .finish();
}

// The file name goes through support::source_path, as it does in the internal fault's display
// form, so both forms name the same file.
std::string debug_location(const std::source_location& l, bool pretty) {
  return DebugStruct("Location", pretty)
      .field("file", debug_quoted(support::source_path(l.file_name())))
      .field("line", std::to_string(l.line()))
      .field("col", std::to_string(l.column()))
      .finish();
}

// Debug form of a path: its native string, quoted.
std::string quoted_path(const std::filesystem::path& p) { return debug_quoted(p.string()); }
// Display form of a path: converted with utf8_lossy, so a path that is not valid UTF-8 still
// yields readable message text.
std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.string()); }

// Name(x) for one unnamed field.
std::string tuple1(std::string_view name, std::string_view value, bool pretty) {
  // For example, tuple1("Unsupported", "\"xattr\"", false) renders a single-field tuple named
  // Unsupported whose one field is the quoted text.
  return DebugTuple(name, pretty).field(value).finish();
}

// A system error at the disk cache's directory or one below it.
struct DiskCacheError {
  // The disk cache path as configured. The display form always names this path.
  std::filesystem::path configured;
  // The path where the operation failed. It is displayed only when it differs from configured.
  std::filesystem::path at;
  std::error_code code;
};
// The code appears as a nested Os struct under the field "error".
std::string debug_string(const DiskCacheError& e, bool pretty) {
  return DebugStruct("DiskCache", pretty)
      .field("configured", quoted_path(e.configured))
      .field("at", quoted_path(e.at))
      .field("error", debug_string(SystemError{e.code}, pretty))
      .finish();
}

}  // namespace

}  // namespace kivo::data

template <>
struct fmt::formatter<kivo::data::Message> : fmt::formatter<std::string_view> {
  // The text goes through the string_view base formatter, so format specs parsed by that base
  // (width, fill) apply to it.
  auto format(const kivo::data::Message& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.text, ctx);
  }
};
template <>
struct fmt::formatter<kivo::data::SystemError> : fmt::formatter<std::string_view> {
  auto format(const kivo::data::SystemError& e, fmt::format_context& ctx) const {
    // Only the code's message is shown. Its value and category appear only in the debug form.
    return fmt::format_to(ctx.out(), "{}", e.code.message());
  }
};

template <>
struct fmt::formatter<kivo::data::DiskCacheError> : fmt::formatter<std::string_view> {
  auto format(const kivo::data::DiskCacheError& e, fmt::format_context& ctx) const {
    // With configured "/c" and at "/c/x", this gives: cache.diskCache.path "/c", at "/c/x":
    // followed by the code's message. With at equal to "/c", the ", at" part is left out.
    auto out = fmt::format_to(ctx.out(), "cache.diskCache.path {}",
                              kivo::support::debug_quoted(e.configured.string()));
    if (e.at != e.configured) {
      out = fmt::format_to(out, ", at {}", kivo::support::debug_quoted(e.at.string()));
    }
    return fmt::format_to(out, ": {}", e.code.message());
  }
};

namespace kivo::data {

// Wraps the bare code in a SystemError value, then uses the ErrorValue overload.
Fault Fault::system(std::error_code error, std::source_location location) {
  return system(make_error_value(SystemError{error}), location);
}
Fault Fault::system(std::shared_ptr<const ErrorValue> error, std::source_location location) {
  return Fault{System{std::move(error), location}};
}
// Wraps the message in a Message value, whose display form is the text unchanged.
Fault Fault::internal(std::string message, std::source_location location) {
  return internal(make_error_value(Message{std::move(message)}), location);
}
Fault Fault::internal(std::shared_ptr<const ErrorValue> error, std::source_location location) {
  return Fault{Internal{std::move(error), location}};
}

// A disk-cache failure becomes a System fault, so its display starts with "system error: " before
// the cache path text.
Fault disk_cache_fault(const std::filesystem::path& configured, const std::filesystem::path& at,
                       std::error_code error, std::source_location location) {
  return Fault::system(make_error_value(DiskCacheError{configured, at, error}), location);
}

// Both Fault alternatives have error and location members, so one generic lambda covers them. The
// reference points into the shared value, so it stays valid while the Fault or another holder of
// that pointer lives.
const ErrorValue& Fault::error() const {
  return std::visit([](const auto& f) -> const ErrorValue& { return *f.error; }, v);
}
// Returns the location recorded when the Fault was made, which the factories take as a parameter.
const std::source_location& Fault::location() const {
  return std::visit([](const auto& f) -> const std::source_location& { return f.location; }, v);
}

// Only the ErrorWithContext alternative carries an SDK error. Every other variant gives null.
const client::SdkError* DataError::source() const {
  const auto* sdk = std::get_if<ErrorWithContext>(&v);
  return sdk ? &sdk->source : nullptr;
}

// A heap error that carries a system code becomes a System fault with just that code. Any other
// heap error becomes an Internal fault that keeps the whole heap error as its value, so its
// display text survives. The caller's location is passed through either way.
InodeError convert_heap_error(EphemeralHeapError error, std::source_location location) {
  if (auto* heap = std::get_if<EphemeralHeapError::Heap>(&error.v)) {
    return Fault::system(heap->error, location);
  }
  return Fault::internal(make_error_value(std::move(error)), location);
}

// For example, op "get_tree" on resource "acme/demo" gives "get_tree on acme/demo".
std::string fmt_op_on_target(const SdkContext& context) {
  return fmt::format("{} on {}", context.op, context.resource);
}

// The variant name is chosen from the alternative's type at compile time. The two unnamed fields
// are the inner value's debug form and the location.
std::string debug_string(const Fault& f, bool pretty) {
  return std::visit(
      [&](const auto& x) {
        const std::string_view name =
            std::is_same_v<std::decay_t<decltype(x)>, Fault::System> ? "System" : "Internal";
        return DebugTuple(name, pretty)
            .field(x.error->debug(pretty))
            .field(debug_location(x.location, pretty))
            .finish();
      },
      f.v);
}

// Both fields are quoted strings.
std::string debug_string(const SdkContext& c, bool pretty) {
  return DebugStruct("SdkContext", pretty)
      .field("op", debug_quoted(c.op))
      .field("resource", debug_quoted(c.resource))
      .finish();
}

// The SDK error is rendered by the client layer's debug_string.
std::string debug_string(const ErrorWithContext& e, bool pretty) {
  return DebugStruct("ErrorWithContext", pretty)
      .field("context", debug_string(e.context, pretty))
      .field("source", client::debug_string(e.source, pretty))
      .finish();
}

// Unit variants such as ReadOnly print only their name. BlobMismatch shows entry_size as Some(n)
// or as the debug None marker. Object ids appear as hex without quotes. Nested SDK and fault
// errors are wrapped in a one-field tuple named Sdk or Fault.
std::string debug_string(const DataError& e, bool pretty) {
  using E = DataError;
  return std::visit(
      Overload{
          [&](const E::OrgNotFound& x) {
            return DebugStruct("OrgNotFound", pretty).field("org", debug_quoted(x.org)).finish();
          },
          [&](const E::RepoNotFound& x) {
            return DebugStruct("RepoNotFound", pretty)
                .field("org", debug_quoted(x.org))
                .field("repo", debug_quoted(x.repo))
                .finish();
          },
          [&](const E::ReadOnly&) { return std::string("ReadOnly"); },
          [&](const E::MountModeMismatch& x) {
            return DebugStruct("MountModeMismatch", pretty)
                .field("org", debug_quoted(x.org))
                .finish();
          },
          [&](const E::CommitHasConflicts& x) {
            return tuple1("CommitHasConflicts", protocol::debug_string(x.commit, pretty), pretty);
          },
          [&](const E::ConflictShape& x) {
            return DebugStruct("ConflictShape", pretty)
                .field("adds", std::to_string(x.adds))
                .field("removes", std::to_string(x.removes))
                .finish();
          },
          [&](const E::BlobMismatch& x) {
            return DebugStruct("BlobMismatch", pretty)
                .field("blob", kivo::protocol::fmt_oid_hex(x.blob))
                .field("size", std::to_string(x.size))
                .field("entry_size",
                       x.entry_size ? support::debug_some(std::to_string(*x.entry_size), pretty)
                                    : std::string(support::kDebugNone))
                .finish();
          },
          [&](const E::TreeMismatch& x) {
            return tuple1("TreeMismatch", kivo::protocol::fmt_oid_hex(x.tree.bytes()), pretty);
          },
          [&](const E::SnapshotMismatch& x) {
            return DebugStruct("SnapshotMismatch", pretty)
                .field("path", debug_quoted(x.path))
                .field("tree", kivo::protocol::fmt_oid_hex(x.tree.bytes()))
                .finish();
          },
          [&](const ErrorWithContext& x) { return tuple1("Sdk", debug_string(x, pretty), pretty); },
          [&](const Fault& x) { return tuple1("Fault", debug_string(x, pretty), pretty); },
      },
      e.v);
}

// Inode-only variants share two shapes: a one-field tuple holding an inode number (ino), or a
// struct with the parent inode and the quoted name (parent_name).
std::string debug_string(const InodeError& e, bool pretty) {
  using E = InodeError;
  auto ino = [&](std::string_view name, std::uint64_t n) {
    return tuple1(name, std::to_string(n), pretty);
  };
  auto parent_name = [&](std::string_view variant, std::uint64_t parent, const std::string& name) {
    return DebugStruct(variant, pretty)
        .field("parent", std::to_string(parent))
        .field("name", debug_quoted(name))
        .finish();
  };
  return std::visit(
      Overload{
          [&](const E::NotRepoInterior& x) { return ino("NotRepoInterior", x.ino); },
          [&](const E::OutsideRepoInterior& x) { return ino("OutsideRepoInterior", x.ino); },
          [&](const E::PathNotFound& x) { return parent_name("PathNotFound", x.parent, x.name); },
          [&](const E::NotEmpty& x) { return parent_name("NotEmpty", x.parent, x.name); },
          [&](const E::SymlinkLoop&) { return std::string("SymlinkLoop"); },
          [&](const E::IsDirectory& x) { return ino("IsDirectory", x.ino); },
          [&](const E::NotDirectory& x) { return ino("NotDirectory", x.ino); },
          [&](const E::Unsupported& x) {
            return tuple1("Unsupported", debug_quoted(x.what), pretty);
          },
          [&](const E::NotMounted& x) {
            return DebugStruct("NotMounted", pretty)
                .field("org", debug_quoted(x.org))
                .field("repo", debug_quoted(x.repo))
                .finish();
          },
          [&](const E::Stale& x) {
            // Stale reports the address it was given, under the field name addr.
            return DebugStruct("Stale", pretty).field("addr", std::to_string(x.addr)).finish();
          },
          [&](const E::InvalidArgument& x) {
            return tuple1("InvalidArgument", debug_quoted(x.message), pretty);
          },
          [&](const DataError& x) { return tuple1("Data", debug_string(x, pretty), pretty); },
          [&](const Fault& x) { return tuple1("Fault", debug_string(x, pretty), pretty); },
      },
      e.v);
}

// Most path variants are one-field tuples holding the quoted native path. Unlike the display form,
// no lossy conversion is applied here.
std::string debug_string(const FsError& e, bool pretty) {
  using E = FsError;
  auto path = [&](std::string_view name, const std::filesystem::path& p) {
    return tuple1(name, quoted_path(p), pretty);
  };
  return std::visit(
      Overload{
          [&](const E::InvalidPath& x) {
            return DebugStruct("InvalidPath", pretty)
                .field("path", quoted_path(x.path))
                .field("reason", debug_quoted(x.reason))
                .finish();
          },
          [&](const E::NonUtf8Path& x) { return path("NonUtf8Path", x.path); },
          [&](const E::NotFound& x) { return path("NotFound", x.path); },
          [&](const E::AlreadyExists& x) { return path("AlreadyExists", x.path); },
          [&](const E::IsDirectory& x) { return path("IsDirectory", x.path); },
          [&](const E::NotDirectory& x) { return path("NotDirectory", x.path); },
          [&](const E::SymlinkLoop& x) { return path("SymlinkLoop", x.path); },
          [&](const E::InvalidArgument& x) {
            return tuple1("InvalidArgument", debug_quoted(x.message), pretty);
          },
          [&](const E::NameTooLong& x) {
            return DebugStruct("NameTooLong", pretty)
                .field("len", std::to_string(x.len))
                .field("max", std::to_string(x.max))
                .finish();
          },
          [&](const E::Unsupported& x) {
            return tuple1("Unsupported", debug_quoted(x.what), pretty);
          },
          [&](const E::NotEmpty& x) { return path("NotEmpty", x.path); },
          [&](const E::Switched& x) { return tuple1("Switched", debug_quoted(x.step), pretty); },
          [&](const E::FixedLevel& x) {
            return DebugStruct("FixedLevel", pretty)
                .field("step", debug_quoted(x.step))
                .field("why", debug_quoted(x.why))
                .field("inode", debug_string(x.inode, pretty))
                .finish();
          },
          [&](const InodeError& x) { return tuple1("Inode", debug_string(x, pretty), pretty); },
          [&](const Fault& x) { return tuple1("Fault", debug_string(x, pretty), pretty); },
      },
      e.v);
}

// Heap shows its code as a nested Os struct. Any other alternative prints the bare name
// WrongNodeKind.
std::string debug_string(const EphemeralHeapError& e, bool pretty) {
  if (auto* heap = std::get_if<EphemeralHeapError::Heap>(&e.v)) {
    return tuple1("Heap", debug_string(SystemError{heap->error}, pretty), pretty);
  }
  return "WrongNodeKind";
}

// Anything that is not Backend is read with std::get as a Fault, so this relies on Fault being the
// only other alternative.
std::string debug_string(const WalError& e, bool pretty) {
  if (auto* backend = std::get_if<WalError::Backend>(&e.v)) {
    return tuple1("Backend", debug_string(backend->error, pretty), pretty);
  }
  return tuple1("Fault", debug_string(std::get<Fault>(e.v), pretty), pretty);
}

}  // namespace kivo::data

using namespace kivo::data;

// A system fault shows only its value's display text. An internal fault also shows
// file:line:column, with the file passed through source_path.
auto fmt::formatter<Fault>::format(const Fault& f, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  if (const auto* sys = std::get_if<Fault::System>(&f.v)) {
    return fmt::format_to(ctx.out(), "system error: {}", sys->error->display());
  }
  const auto& in = std::get<Fault::Internal>(f.v);
  return fmt::format_to(ctx.out(), "internal kivo bug: {} (at {}:{}:{})", in.error->display(),
                        kivo::support::source_path(in.location.file_name()), in.location.line(),
                        in.location.column());
}

// The operation and resource come first, then the SDK error's own display text, for example
// "get_tree on acme/demo: " followed by that text.
auto fmt::formatter<ErrorWithContext>::format(const ErrorWithContext& e,
                                              fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{}: {}", fmt_op_on_target(e.context), e.source);
}

// Names of orgs and repos are single-quoted. Object ids are printed as hex. Nested SDK and fault
// errors use their own formatters with no extra prefix.
auto fmt::formatter<DataError>::format(const DataError& e, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using E = DataError;
  auto out = ctx.out();
  return std::visit(
      Overload{
          [&](const E::OrgNotFound& x) { return fmt::format_to(out, "org '{}' not found", x.org); },
          [&](const E::RepoNotFound& x) {
            return fmt::format_to(out, "repo '{}/{}' not found", x.org, x.repo);
          },
          [&](const E::ReadOnly&) { return fmt::format_to(out, "mount is read-only"); },
          [&](const E::MountModeMismatch& x) {
            return fmt::format_to(out, "org '{}' is in 'mount all' mode; explicit mode required",
                                  x.org);
          },
          [&](const E::CommitHasConflicts& x) {
            return fmt::format_to(out, "commit '{}' has conflicts",
                                  kivo::protocol::fmt_oid_hex(x.commit.bytes()));
          },
          [&](const E::ConflictShape& x) {
            return fmt::format_to(out, "conflict terms cannot be rendered: {} adds, {} removes",
                                  x.adds, x.removes);
          },
          [&](const E::BlobMismatch& x) {
            const std::string id = kivo::protocol::fmt_oid_hex(x.blob);
            // entry_size is present when the blob's length disagrees with its tree entry. It is
            // absent when the content does not hash to the id.
            if (x.entry_size) {
              return fmt::format_to(out, "blob {} holds {} bytes, its tree entry says {}", id,
                                    x.size, *x.entry_size);
            }
            return fmt::format_to(out, "blob {} sent by the service does not hash to its id", id);
          },
          [&](const E::TreeMismatch& x) {
            return fmt::format_to(out, "tree {} sent by the service does not hash to its id",
                                  kivo::protocol::fmt_oid_hex(x.tree.bytes()));
          },
          [&](const E::SnapshotMismatch& x) {
            return fmt::format_to(out,
                                  "tree {} of the service's snapshot does not hold what was "
                                  "written to {}",
                                  kivo::protocol::fmt_oid_hex(x.tree.bytes()), x.path);
          },
          [&](const ErrorWithContext& x) { return fmt::format_to(out, "{}", x); },
          [&](const Fault& x) { return fmt::format_to(out, "{}", x); },
      },
      e.v);
}

// Messages name inode numbers as they are. The nested data and fault errors are printed with no
// prefix.
auto fmt::formatter<InodeError>::format(const InodeError& e, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using E = InodeError;
  auto out = ctx.out();
  return std::visit(
      Overload{
          [&](const E::NotRepoInterior& x) {
            return fmt::format_to(out, "inode {} is not a repo child", x.ino);
          },
          [&](const E::OutsideRepoInterior& x) {
            return fmt::format_to(out, "inode {} is outside any repo interior", x.ino);
          },
          [&](const E::PathNotFound& x) {
            return fmt::format_to(out, "'{}' not found in inode {}", x.name, x.parent);
          },
          [&](const E::NotEmpty& x) {
            return fmt::format_to(out, "'{}' in inode {} is not empty", x.name, x.parent);
          },
          [&](const E::SymlinkLoop&) { return fmt::format_to(out, "symlink loop"); },
          [&](const E::IsDirectory& x) {
            return fmt::format_to(out, "inode {} is a directory", x.ino);
          },
          [&](const E::NotDirectory& x) {
            return fmt::format_to(out, "inode {} is not a directory", x.ino);
          },
          [&](const E::Unsupported& x) {
            return fmt::format_to(out, "'{}' is not supported", x.what);
          },
          [&](const E::NotMounted& x) {
            // The repo and org each appear twice: once in the message and once in the suggested
            // open command.
            return fmt::format_to(
                out, "repo '{}/{}' is not mounted; run `kivo repo open {} --org {}` to mount",
                x.org, x.repo, x.repo, x.org);
          },
          [&](const E::Stale& x) {
            return fmt::format_to(out, "inode {} is stale (detached)", x.addr);
          },
          [&](const E::InvalidArgument& x) {
            return fmt::format_to(out, "invalid argument: {}", x.message);
          },
          [&](const DataError& x) { return fmt::format_to(out, "{}", x); },
          [&](const Fault& x) { return fmt::format_to(out, "{}", x); },
      },
      e.v);
}

// Paths in the display form go through display_path, so a non-UTF-8 path is shown lossily instead
// of failing.
auto fmt::formatter<FsError>::format(const FsError& e, fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  using E = FsError;
  auto out = ctx.out();
  return std::visit(
      Overload{
          [&](const E::InvalidPath& x) {
            return fmt::format_to(out, "invalid path {}: {}", display_path(x.path), x.reason);
          },
          [&](const E::NonUtf8Path& x) {
            return fmt::format_to(out, "path contains non-UTF-8: {}", display_path(x.path));
          },
          [&](const E::NotFound& x) {
            return fmt::format_to(out, "path not found: {}", display_path(x.path));
          },
          [&](const E::AlreadyExists& x) {
            return fmt::format_to(out, "path already exists: {}", display_path(x.path));
          },
          [&](const E::IsDirectory& x) {
            return fmt::format_to(out, "path is a directory: {}", display_path(x.path));
          },
          [&](const E::NotDirectory& x) {
            return fmt::format_to(out, "path is not a directory: {}", display_path(x.path));
          },
          [&](const E::SymlinkLoop& x) {
            return fmt::format_to(out, "symlink loop resolving {}", display_path(x.path));
          },
          [&](const E::InvalidArgument& x) {
            return fmt::format_to(out, "invalid argument: {}", x.message);
          },
          [&](const E::NameTooLong& x) {
            return fmt::format_to(out, "name too long: {} > {}", x.len, x.max);
          },
          [&](const E::Unsupported& x) {
            return fmt::format_to(out, "'{}' is not supported", x.what);
          },
          [&](const E::NotEmpty& x) {
            return fmt::format_to(out, "directory not empty: {}", display_path(x.path));
          },
          [&](const E::Switched& x) {
            return fmt::format_to(out, "cannot {}: a change switch came in between", x.step);
          },
          [&](const E::FixedLevel& x) {
            // The inode error is rendered with its own display form, inside parentheses after the
            // reason.
            return fmt::format_to(out, "cannot {}: {} ({})", x.step, x.why, x.inode);
          },
          [&](const InodeError& x) { return fmt::format_to(out, "{}", x); },
          [&](const Fault& x) { return fmt::format_to(out, "{}", x); },
      },
      e.v);
}

// The heap's code shows only its message. The other alternative gets a fixed wrong-node-kind
// message.
auto fmt::formatter<EphemeralHeapError>::format(const EphemeralHeapError& e,
                                                fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
  if (const auto* heap = std::get_if<EphemeralHeapError::Heap>(&e.v)) {
    return fmt::format_to(ctx.out(), "{}", heap->error.message());
  }
  return fmt::format_to(ctx.out(), "ephemeral heap: wrong node kind for operation");
}
