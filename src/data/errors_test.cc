/*
 * Checks the display texts and debug forms of the core's error types. DisplayTexts wraps each
 * DataError and InodeError case in an FsError and expects the innermost level's text unchanged.
 * Other tests pin the source location an internal fault reports, the text and client source of an
 * Sdk failure, and how heap errors become faults. Debug forms, unlike texts, show every wrapping
 * level, and the last test pins how utf8_lossy treats ill-formed bytes in a path.
 */
#include "data/errors.h"

#include <gtest/gtest.h>

namespace kivo::data {
namespace {

// Every case goes through FsError, so a passing row also shows that wrapping adds nothing to the
// text.
std::string text(const FsError& e) { return fmt::format("{}", e); }

TEST(Errors, DisplayTexts) {
  using D = DataError;
  using I = InodeError;
  using F = FsError;
  protocol::ObjectIdBytes bytes{};
  // Bytes 0 to 19 give the commit id the 40-digit hex text 000102…1213 expected below, which shows
  // the id is printed in full, lowercase, in byte order.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // D{...} rows reach FsError through its DataError constructor, which wraps them in an InodeError
  // first; I{...} and Fault rows take the template constructor.
  const std::pair<FsError, std::string> cases[] = {
      {D{D::OrgNotFound{"acme"}}, "org 'acme' not found"},
      {D{D::RepoNotFound{"acme", "web"}}, "repo 'acme/web' not found"},
      {D{D::ReadOnly{}}, "mount is read-only"},
      {D{D::MountModeMismatch{"acme"}},
       "org 'acme' is in 'mount all' mode; explicit mode required"},
      {D{D::CommitHasConflicts{protocol::CommitId(bytes)}},
       "commit '000102030405060708090a0b0c0d0e0f10111213' has conflicts"},
      {D{D::ConflictShape{1, 2}}, "conflict terms cannot be rendered: 1 adds, 2 removes"},
      {I{I::NotRepoInterior{7}}, "inode 7 is not a repo child"},
      {I{I::OutsideRepoInterior{8}}, "inode 8 is outside any repo interior"},
      {I{I::PathNotFound{1, "x"}}, "'x' not found in inode 1"},
      {I{I::NotEmpty{2, "d"}}, "'d' in inode 2 is not empty"},
      {I{I::SymlinkLoop{}}, "symlink loop"},
      {I{I::IsDirectory{3}}, "inode 3 is a directory"},
      {I{I::NotDirectory{4}}, "inode 4 is not a directory"},
      {I{I::Unsupported{"xattr"}}, "'xattr' is not supported"},
      {I{I::NotMounted{"acme", "web"}},
       "repo 'acme/web' is not mounted; run `kivo repo open web --org acme` to mount"},
      {I{I::Stale{18446744073709551615u}}, "inode 18446744073709551615 is stale (detached)"},
      {I{I::InvalidArgument{"bad flags"}}, "invalid argument: bad flags"},
      {F{F::InvalidPath{"a/b", "not absolute"}}, "invalid path a/b: not absolute"},
      {F{F::NonUtf8Path{"/a\xff"}}, "path contains non-UTF-8: /a\xEF\xBF\xBD"},
      {F{F::NotFound{"/x/\xe2\x82"}}, "path not found: /x/\xEF\xBF\xBD"},
      {F{F::AlreadyExists{"/x"}}, "path already exists: /x"},
      {F{F::IsDirectory{"/x"}}, "path is a directory: /x"},
      {F{F::NotDirectory{"/x"}}, "path is not a directory: /x"},
      {F{F::SymlinkLoop{"/x"}}, "symlink loop resolving /x"},
      {F{F::InvalidArgument{"nope"}}, "invalid argument: nope"},
      {F{F::NameTooLong{5000, 4096}}, "name too long: 5000 > 4096"},
      {F{F::Unsupported{"cp -r"}}, "'cp -r' is not supported"},
      {F{F::NotEmpty{"/o/r/d"}}, "directory not empty: /o/r/d"},
      {F{F::Switched{"move /o/r/a to /o/r/b"}},
       "cannot move /o/r/a to /o/r/b: a change switch came in between"},
      {F{F::FixedLevel{"remove /o/r", "it is a repository's root", I{I::OutsideRepoInterior{2}}}},
       "cannot remove /o/r: it is a repository's root (inode 2 is outside any repo interior)"},
      {Fault::system(std::make_error_code(std::errc::permission_denied)),
       "system error: Permission denied"},
      {disk_cache_fault("/dev/null/c", "/dev/null/c",
                        std::make_error_code(std::errc::not_a_directory)),
       "system error: cache.diskCache.path \"/dev/null/c\": Not a directory"},
      {disk_cache_fault("c", "c/wal", std::make_error_code(std::errc::permission_denied)),
       "system error: cache.diskCache.path \"c\", at \"c/wal\": Permission denied"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(text(error), expected);
}

TEST(Errors, InternalFaultShowsWhereItWasRaised) {
  // The location is taken here and passed in explicitly, so the expected line and column are
  // known.
  const auto here = std::source_location::current();
  const Fault fault = Fault::internal("repo state not initialized", here);
  // Named from the project's root: no text shows the directory the build ran in.
  EXPECT_EQ(fmt::format("{}", FsError(InodeError(DataError(fault)))),
            fmt::format("internal kivo bug: repo state not initialized (at "
                        "src/data/errors_test.cc:{}:{})",
                        here.line(), here.column()));
}

TEST(Errors, SdkTextAndSource) {
  const std::string hex(40, 'a');
  DataError e = ErrorWithContext{
      SdkContext{"get_commit", hex + " in acme/web"},
      client::SdkError(client::Status::make(client::StatusCode::NotFound, "no \"such\" commit"))};
  // The text is fmt_op_on_target's head, a colon, then the client error's own text, whose message
  // has its quotes escaped.
  EXPECT_EQ(fmt::format("{}", e),
            "get_commit on " + hex +
                " in acme/web: code: 'Some requested entity was not found', message: \"no "
                "\\\"such\\\" commit\"");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(fmt::format("{}", *e.source()),
            "code: 'Some requested entity was not found', message: \"no \\\"such\\\" commit\"");
  // Only the ErrorWithContext variant has a source.
  EXPECT_EQ(DataError(DataError::ReadOnly{}).source(), nullptr);
  // Two wrapping levels later the text is still the Sdk failure's own.
  EXPECT_EQ(fmt::format("{}", FsError(e)), fmt::format("{}", e));
}

TEST(Errors, HeapErrorsBecomeFaults) {
  const auto here = std::source_location::current();
  InodeError io = convert_heap_error(
      {EphemeralHeapError::Heap{std::make_error_code(std::errc::no_space_on_device)}}, here);
  EXPECT_EQ(fmt::format("{}", io), "system error: No space left on device");
  // The wrong-kind fault takes the caller's location `here`, not one inside convert_heap_error.
  InodeError kind = convert_heap_error({EphemeralHeapError::WrongNodeKind{}}, here);
  EXPECT_EQ(fmt::format("{}", kind),
            fmt::format("internal kivo bug: ephemeral heap: wrong node kind for operation (at "
                        "src/data/errors_test.cc:{}:{})",
                        here.line(), here.column()));
  // The fault sits directly in the InodeError, not wrapped in a DataError, and is of the Internal
  // kind.
  ASSERT_TRUE(std::holds_alternative<Fault>(kind.v));
  EXPECT_TRUE(std::holds_alternative<Fault::Internal>(std::get<Fault>(kind.v).v));
}

TEST(Errors, DebugForms) {
  EXPECT_EQ(debug_string(InodeError(InodeError::PathNotFound{1, "x"})),
            "PathNotFound { parent: 1, name: \"x\" }");
  EXPECT_EQ(debug_string(InodeError(InodeError::Stale{9})), "Stale { addr: 9 }");
  // Unlike the display text, the debug form names each wrapping level it passes through.
  EXPECT_EQ(debug_string(FsError(DataError(DataError::ReadOnly{}))), "Inode(Data(ReadOnly))");
  // WalError is checked only through its debug form, since it has no display text.
  EXPECT_EQ(debug_string(WalError{WalError::Backend{InodeError(InodeError::IsDirectory{3})}}),
            "Backend(IsDirectory(3))");
  const auto sdk = debug_string(DataError(ErrorWithContext{
      SdkContext{"list_changes", "r"},
      client::SdkError(client::Status::make(client::StatusCode::Unavailable, ""))}));
  // rfind from position 0 returning 0 is a prefix check: only the start of the client status's
  // debug form is pinned.
  EXPECT_EQ(sdk.rfind("Sdk(ErrorWithContext { context: SdkContext { op: \"list_changes\", "
                      "resource: \"r\" }, source: Vcs(Grpc(Status { code: Unavailable",
                      0),
            0u)
      << sdk;
  const auto internal = debug_string(Fault::internal("m"));
  // The file is named from the project's root here too, as in the display text.
  EXPECT_EQ(internal.rfind("Internal(\"m\", Location { file: \"src/data/errors_test.cc\"", 0), 0u)
      << internal;
}

TEST(Errors, Utf8LossyReplacesEachIllFormedSequence) {
  // A well-formed two-byte sequence passes through unchanged.
  EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(utf8_lossy("\xe2\x82x"), "\xEF\xBF\xBDx");            // truncated 3-byte: one
  EXPECT_EQ(utf8_lossy("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // two bad bytes: two
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A well-formed four-byte sequence also passes through unchanged.
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace kivo::data
