#pragma once
// NormalPath: an absolute path in normal form, its components as views into it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "data/errors.h"
#include "support/result.h"

namespace kivo::core {

// An absolute path with "." dropped, ".." taking away the component before it and runs of "/"
// made one: "/" then the components joined by "/" (just "/" for none). A path that is normal as
// written (what nearly every caller passes) is kept as a view of the caller's text, with no copy
// and no string per component; any other is rebuilt once. So the text of any leading run of
// components (a directory's path, or what a walk has passed) is a slice, not a join.
//
// A NormalPath made from a path normal as written views that text: it must not outlive it.
class NormalPath {
 public:
  // The strict form fails for a path that is empty or does not begin with "/", for ".." at the
  // root, and for a component that is not valid UTF-8 (the first such error met left to right);
  // the lenient one ignores ".." at the root.
  static support::Result<NormalPath, data::FsError> strict(std::string_view path);
  static support::Result<NormalPath, data::FsError> lenient(std::string_view path);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const {
    return text().substr(start(i), end(i) - start(i));
  }
  std::string_view back() const { return (*this)[count_ - 1]; }
  // "/" and the components joined: "/" for none.
  std::string_view text() const { return written_.data() != nullptr ? written_ : owned_; }
  // "/" and the first `count` components joined: what a walk has passed after them.
  std::string_view head(std::size_t count) const {
    return count == 0 ? text().substr(0, 1) : text().substr(0, end(count - 1));
  }
  // The components from `from` on, joined, with no "/" before them: "" for none.
  std::string_view tail(std::size_t from) const {
    return from >= count_ ? std::string_view() : text().substr(start(from));
  }
  // The first `count` components joined, with no "/" before them: "" for none.
  std::string_view joined(std::size_t count) const {
    return count == 0 ? std::string_view() : text().substr(1, end(count - 1) - 1);
  }
  std::vector<std::string> strings() const;

 private:
  static support::Result<NormalPath, data::FsError> make(std::string_view path, bool strict);
  // Where component i begins in text(): one past the "/" before it.
  std::size_t start(std::size_t i) const { return i < kInline ? starts_[i] : more_[i - kInline]; }
  std::size_t end(std::size_t i) const { return i + 1 < count_ ? start(i + 1) - 1 : text().size(); }
  void add(std::size_t at);

  // Deep enough for an organisation, a repository, ten directories and a file, and then some.
  static constexpr std::size_t kInline = 16;
  std::string_view written_;  // the caller's text, when normal as written
  std::string owned_;         // the normal form otherwise
  std::size_t count_ = 0;
  std::array<std::size_t, kInline> starts_{};
  std::vector<std::size_t> more_;  // the starts past kInline
};

}  // namespace kivo::core
