#pragma once
// The core's errors, one level per layer: DataError (data layer), InodeError (inode layer, wraps a
// DataError) and FsError (path layer, wraps an InodeError), sharing Fault for system errors and
// internal bugs. A wrapping level adds nothing to the text: the user sees the innermost one.
// Display texts go through fmt::formatter; debug forms (log records only) through debug_string.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "client/errors.h"
#include "protocol/ids.h"
#include "support/text.h"

namespace kivo::data {

// Any error with a display text and a debug form, held by a Fault.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string display() const = 0;
  virtual std::string debug(bool pretty) const = 0;
};

// A failure of the operating system or a library (System), or a broken invariant (Internal),
// with the source location where it was raised. Copies share the error value.
class Fault {
 public:
  struct System {
    std::shared_ptr<const ErrorValue> error;
    std::source_location location;
  };
  struct Internal {
    std::shared_ptr<const ErrorValue> error;
    std::source_location location;
  };
  std::variant<System, Internal> v;

  static Fault system(std::error_code error,
                      std::source_location location = std::source_location::current());
  static Fault system(std::shared_ptr<const ErrorValue> error,
                      std::source_location location = std::source_location::current());
  // The message becomes the fault's error value.
  static Fault internal(std::string message,
                        std::source_location location = std::source_location::current());
  static Fault internal(std::shared_ptr<const ErrorValue> error,
                        std::source_location location = std::source_location::current());

  const ErrorValue& error() const;
  const std::source_location& location() const;
};

// An ErrorValue for any E with fmt::formatter<E> and debug_string(const E&, bool).
template <class E>
class ErrorValueOf final : public ErrorValue {
 public:
  explicit ErrorValueOf(E e) : e_(std::move(e)) {}
  std::string display() const override { return fmt::format("{}", e_); }
  std::string debug(bool pretty) const override { return debug_string(e_, pretty); }
  const E& get() const { return e_; }

 private:
  E e_;
};

template <class E>
std::shared_ptr<const ErrorValue> make_error_value(E e) {
  return std::make_shared<ErrorValueOf<E>>(std::move(e));
}

// A system error met making or opening the disk cache's directory `configured` or `at`, a
// directory below it: the text names the setting and the path ("cache.diskCache.path \"/x\": Not a
// directory"), since an error code alone does not say which of the instance's directories failed.
Fault disk_cache_fault(const std::filesystem::path& configured, const std::filesystem::path& at,
                       std::error_code error,
                       std::source_location location = std::source_location::current());

// What a failed client call was about: the operation's name and the resource, as the caller
// formats it.
struct SdkContext {
  std::string_view op;  // a fixed text
  std::string resource;
};

struct ErrorWithContext {
  SdkContext context;
  client::SdkError source;
};

struct DataError {
  struct OrgNotFound {
    std::string org;
  };
  struct RepoNotFound {
    std::string org;
    std::string repo;
  };
  struct ReadOnly {};
  struct MountModeMismatch {
    std::string org;
  };
  struct CommitHasConflicts {
    protocol::CommitId commit;
  };
  // Conflict terms that cannot be rendered: the adds must be one more than the removes.
  struct ConflictShape {
    std::size_t adds;
    std::size_t removes;
  };
  // A blob the service sent that is not what names it: content that does not hash to its id
  // (`entry_size` none), or a blob of another size than its tree entry says.
  struct BlobMismatch {
    protocol::ObjectIdBytes blob;
    std::uint64_t size;
    std::optional<std::uint64_t> entry_size;
  };
  // A listing the service sent whose entries do not hash to the id of the tree asked for.
  struct TreeMismatch {
    protocol::TreeId tree;
  };
  // A snapshot whose tree does not hold the content just written to `path`: what was written is
  // not known to be stored.
  struct SnapshotMismatch {
    std::string path;
    protocol::TreeId tree;
  };
  // Sdk is the ErrorWithContext alternative.
  using Variant = std::variant<OrgNotFound, RepoNotFound, ReadOnly, MountModeMismatch,
                               CommitHasConflicts, ConflictShape, BlobMismatch, TreeMismatch,
                               SnapshotMismatch, ErrorWithContext, Fault>;
  Variant v;

  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&>, int> = 0>
  DataError(T&& t) : v(std::forward<T>(t)) {}

  // The client error of an Sdk failure; nullptr for every other variant.
  const client::SdkError* source() const;
};

struct InodeError {
  struct NotRepoInterior {
    std::uint64_t ino;
  };
  struct OutsideRepoInterior {
    std::uint64_t ino;
  };
  struct PathNotFound {
    std::uint64_t parent;
    std::string name;
  };
  struct NotEmpty {
    std::uint64_t parent;
    std::string name;
  };
  struct SymlinkLoop {};
  struct IsDirectory {
    std::uint64_t ino;
  };
  struct NotDirectory {
    std::uint64_t ino;
  };
  struct Unsupported {
    std::string_view what;  // a fixed text
  };
  struct NotMounted {
    std::string org;
    std::string repo;
  };
  struct Stale {
    std::uint64_t addr;
  };
  struct InvalidArgument {
    std::string_view message;  // a fixed text
  };
  // Data is the DataError alternative.
  using Variant = std::variant<NotRepoInterior, OutsideRepoInterior, PathNotFound, NotEmpty,
                               SymlinkLoop, IsDirectory, NotDirectory, Unsupported, NotMounted,
                               Stale, InvalidArgument, DataError, Fault>;
  Variant v;

  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&>, int> = 0>
  InodeError(T&& t) : v(std::forward<T>(t)) {}
  InodeError(ErrorWithContext e) : v(DataError(std::move(e))) {}
};

struct FsError {
  struct InvalidPath {
    std::filesystem::path path;
    std::string_view reason;  // a fixed text
  };
  struct NonUtf8Path {
    std::filesystem::path path;
  };
  struct NotFound {
    std::filesystem::path path;
  };
  struct AlreadyExists {
    std::filesystem::path path;
  };
  struct IsDirectory {
    std::filesystem::path path;
  };
  struct NotDirectory {
    std::filesystem::path path;
  };
  struct SymlinkLoop {
    std::filesystem::path path;
  };
  struct InvalidArgument {
    std::string message;
  };
  struct NameTooLong {
    std::uint64_t len;
    std::uint64_t max;
  };
  struct Unsupported {
    std::string_view what;  // a fixed text
  };
  // A directory removed while it still holds names.
  struct NotEmpty {
    std::filesystem::path path;
  };
  // A step a change switch came in between, so it was not done: `step` says what, with its paths
  // ("move /o/r/a to /o/r/b").
  struct Switched {
    std::string step;
  };
  // A step on the fixed levels of the tree (the root, organisations, repository roots): `step` and
  // why it cannot be done, then the inode layer's refusal.
  struct FixedLevel {
    std::string step;
    std::string why;
    InodeError inode;
  };
  // Inode is the InodeError alternative.
  using Variant = std::variant<InvalidPath, NonUtf8Path, NotFound, AlreadyExists, IsDirectory,
                               NotDirectory, SymlinkLoop, InvalidArgument, NameTooLong, Unsupported,
                               NotEmpty, Switched, FixedLevel, InodeError, Fault>;
  Variant v;

  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&>, int> = 0>
  FsError(T&& t) : v(std::forward<T>(t)) {}
  FsError(DataError e) : v(InodeError(std::move(e))) {}
};

// The ephemeral heap's error: an I/O failure of its chunk heap, or an operation on the wrong
// kind of node.
struct EphemeralHeapError {
  struct Heap {
    std::error_code error;
  };
  struct WrongNodeKind {};
  std::variant<Heap, WrongNodeKind> v;
};

// Heap I/O failures become system faults, a wrong node kind an internal one; `location` is the
// caller's.
InodeError convert_heap_error(EphemeralHeapError error,
                              std::source_location location = std::source_location::current());

// The write-ahead log's error. It has no display text, only a debug form.
struct WalError {
  struct Backend {
    InodeError error;
  };
  std::variant<Backend, Fault> v;
};

// "{op} on {resource}", the head of an Sdk failure's text.
std::string fmt_op_on_target(const SdkContext& context);

using support::utf8_lossy;

std::string debug_string(const Fault& f, bool pretty = false);
std::string debug_string(const SdkContext& c, bool pretty = false);
std::string debug_string(const ErrorWithContext& e, bool pretty = false);
std::string debug_string(const DataError& e, bool pretty = false);
std::string debug_string(const InodeError& e, bool pretty = false);
std::string debug_string(const FsError& e, bool pretty = false);
std::string debug_string(const EphemeralHeapError& e, bool pretty = false);
std::string debug_string(const WalError& e, bool pretty = false);

}  // namespace kivo::data

#define KIVO_DATA_FORMATTER(T)                                                      \
  template <>                                                                       \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {                     \
    auto format(const T& e, fmt::format_context& ctx) const -> decltype(ctx.out()); \
  };
KIVO_DATA_FORMATTER(kivo::data::Fault)
KIVO_DATA_FORMATTER(kivo::data::ErrorWithContext)
KIVO_DATA_FORMATTER(kivo::data::DataError)
KIVO_DATA_FORMATTER(kivo::data::InodeError)
KIVO_DATA_FORMATTER(kivo::data::FsError)
KIVO_DATA_FORMATTER(kivo::data::EphemeralHeapError)
#undef KIVO_DATA_FORMATTER
