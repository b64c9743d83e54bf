// NormalPath: one pass over the path as written; a rebuild only when it was not normal.

#include "core/normal_path.h"

#include <fmt/format.h>

#include "support/text.h"

namespace kivo::core {

using support::Err;
using support::Result;

namespace {

data::FsError invalid_path(std::string message) {
  return data::FsError(data::FsError::InvalidArgument{std::move(message)});
}

}  // namespace

Result<NormalPath, data::FsError> NormalPath::strict(std::string_view path) {
  return make(path, true);
}

Result<NormalPath, data::FsError> NormalPath::lenient(std::string_view path) {
  return make(path, false);
}

void NormalPath::add(std::size_t at) {
  if (count_ < kInline) {
    starts_[count_] = at;
  } else {
    more_.push_back(at);
  }
  ++count_;
}

Result<NormalPath, data::FsError> NormalPath::make(std::string_view path, bool strict) {
  if (path.empty() || path.front() != '/') {
    return Err{
        invalid_path(fmt::format("path must be absolute, got '{}'", support::utf8_lossy(path)))};
  }
  // Normal as written: no empty part (so no "//" and no "/" at the end), no "." and no "..". One
  // pass over the bytes finds the parts and whether all are ASCII (then valid UTF-8 too); "/"
  // alone has one empty part and is rebuilt, as cheaply.
  NormalPath out;
  bool normal = true;
  unsigned char high = 0;  // the bytes ored together: below 0x80 when all are ASCII
  const char* const text = path.data();
  const std::size_t size = path.size();
  for (std::size_t at = 1, i = 1;; ++i) {
    if (i < size && text[i] != '/') {
      high |= static_cast<unsigned char>(text[i]);
      continue;
    }
    const std::size_t length = i - at;
    if (length == 0 || (text[at] == '.' && (length == 1 || (length == 2 && text[at + 1] == '.')))) {
      normal = false;
      break;
    }
    out.add(at);
    if (i == size) break;
    at = i + 1;
  }
  // "/" never occurs inside a multibyte sequence, so every part of a valid path is valid: one
  // check of the whole spares one per part. An invalid path is checked part by part, so that it
  // fails as before (at its first bad part, after any error before it); a normal path can fail
  // in no other way.
  if (normal) {
    if (high >= 0x80 && !support::is_utf8(path)) {
      return Err{invalid_path("invalid UTF-8 in path component")};
    }
    out.written_ = path;
    return out;
  }
  const bool valid = support::is_utf8(path);
  std::vector<std::string_view> kept;
  kept.reserve(8);
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (strict) {
        return Err{invalid_path("cannot navigate above root directory")};
      }
      continue;
    }
    if (!valid && !support::is_utf8(part)) {
      return Err{invalid_path("invalid UTF-8 in path component")};
    }
    kept.push_back(part);
  }
  NormalPath rebuilt;
  rebuilt.owned_ = "/";
  for (const std::string_view part : kept) {
    if (rebuilt.owned_.size() > 1) rebuilt.owned_ += '/';
    rebuilt.add(rebuilt.owned_.size());
    rebuilt.owned_ += part;
  }
  return rebuilt;
}

std::vector<std::string> NormalPath::strings() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.emplace_back((*this)[i]);
  return out;
}

}  // namespace kivo::core
