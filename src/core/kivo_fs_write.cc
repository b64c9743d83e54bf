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

using support::Err;
using support::Result;

namespace {

constexpr std::uint32_t kDirMode = 0755;

bool is_not_found(const FsError& e) { return std::holds_alternative<FsError::NotFound>(e.v); }

FsError already_exists(std::string_view path) {
  return FsError(FsError::AlreadyExists{std::string(path)});
}

}  // namespace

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
