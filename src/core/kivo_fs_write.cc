// KivoFs: directories made by path, and whole-file writes and appends.
//
// Each operation composes resolutions with inode operations and holds no lock of its own; a path
// may change between its steps (another task creating the same name), and what then happens is
// the inode layer's answer. Every handle taken here is released before the operation returns,
// except the final directory that mkdir_all keeps held.

#include <fmt/format.h>

#include "core/kivo_fs.h"
#include "core/kivo_ll_internal.h"
#include "support/trace.h"

namespace kivo::core {

namespace trace = support::trace;
using support::Err;
using support::Result;

namespace {

constexpr std::uint32_t kDirMode = 0755;
constexpr std::uint32_t kFileMode = 0644;

bool is_not_found(const FsError& e) { return std::holds_alternative<FsError::NotFound>(e.v); }

FsError already_exists(std::string_view path) {
  return FsError(FsError::AlreadyExists{std::string(path)});
}

}  // namespace

Result<void, FsError> KivoFs::write_file(std::string_view path,
                                         std::span<const std::uint8_t> bytes) const {
  auto found = resolve_path(path);
  if (found.ok()) {
    auto [h, attrs] = std::move(found).value();
    if (attrs.kind == data::EntryKind::Dir) {
      return Err{FsError(FsError::IsDirectory{std::string(path)})};
    }
    auto truncated = ll_.setattr(h, std::nullopt, 0, std::nullopt, std::nullopt);
    if (!truncated.ok()) return Err{FsError(std::move(truncated).error())};
    if (!bytes.empty()) {
      auto written = ll_.write(h, 0, bytes);
      if (!written.ok()) return Err{FsError(std::move(written).error())};
    }
    return {};
  }
  if (!is_not_found(found.error())) return Err{std::move(found).error()};

  // A path with a parent gets its missing directories first; "/" itself is left to
  // resolve_parent, which refuses it.
  const std::size_t last = path.find_last_not_of('/');
  if (last != std::string_view::npos) {
    const std::size_t slash = path.rfind('/', last);
    if (slash != std::string_view::npos && slash > 0) KIVO_TRY(mkdir(path.substr(0, slash), true));
  }
  ResolvedParent parent = KIVO_TRY(resolve_parent(path));
  auto created = [&] {
    trace::Span span = KIVO_SPAN(trace::Level::Debug, kivo_ll_detail::kTarget, "create",
                                 trace::field("name", parent.name), trace::field("mode", kFileMode),
                                 trace::field("parent_ino", parent.handle.ino()));
    trace::EnterGuard entered = span.enter();
    return ll_.create(parent.handle, parent.name, kFileMode);
  }();
  if (!created.ok()) return Err{FsError(std::move(created).error())};
  if (!bytes.empty()) {
    auto written = ll_.write(created.value().entry, 0, bytes);
    if (!written.ok()) return Err{FsError(std::move(written).error())};
  }
  return {};
}

Result<void, FsError> KivoFs::append_file(std::string_view path,
                                          std::span<const std::uint8_t> bytes) const {
  auto found = resolve_path(path);
  if (!found.ok()) {
    if (is_not_found(found.error())) return write_file(path, bytes);
    return Err{std::move(found).error()};
  }
  auto [h, attrs] = std::move(found).value();
  if (attrs.kind == data::EntryKind::Dir) {
    return Err{FsError(FsError::IsDirectory{std::string(path)})};
  }
  if (bytes.empty()) return {};
  // The inode layer has no append mode: the bytes go at the size the resolution saw.
  auto written = ll_.write(h, attrs.size, bytes);
  if (!written.ok()) return Err{FsError(std::move(written).error())};
  return {};
}

Result<void, FsError> KivoFs::mkdir(std::string_view path, bool recursive) const {
  return recursive ? mkdir_all(path) : mkdir_one(path);
}

Result<void, FsError> KivoFs::mkdir_one(std::string_view path) const {
  auto found = resolve_path(path);
  if (found.ok()) return Err{already_exists(path)};
  if (!is_not_found(found.error())) return Err{std::move(found).error()};
  ResolvedParent parent = KIVO_TRY(resolve_parent(path));
  auto made = ll_.mkdir(parent.handle, parent.name, kDirMode);
  if (!made.ok()) return Err{FsError(std::move(made).error())};
  return {};
}

Result<void, FsError> KivoFs::mkdir_all(std::string_view path) const {
  auto found = resolve_path(path);
  if (found.ok()) {
    if (found.value().second.kind == data::EntryKind::Dir) return {};
    return Err{already_exists(path)};
  }
  if (!is_not_found(found.error())) return Err{std::move(found).error()};

  const std::vector<std::string> components = KIVO_TRY(normalize_components(path));
  std::string prefix;
  for (const std::string& component : components) {
    prefix += '/';
    prefix += component;
    auto step = resolve_path(prefix);
    if (step.ok()) {
      if (step.value().second.kind != data::EntryKind::Dir) return Err{already_exists(path)};
      continue;
    }
    if (!is_not_found(step.error())) return Err{std::move(step).error()};
    ResolvedParent parent = KIVO_TRY(resolve_parent(prefix));
    auto made = ll_.mkdir(parent.handle, parent.name, kDirMode);
    if (!made.ok()) return Err{FsError(std::move(made).error())};
  }
  auto [handle, attr] = KIVO_TRY(resolve_path(path));
  const std::uint64_t n = handle.ino();
  hold_handle(n, std::move(handle));
  return {};
}

}  // namespace kivo::core
