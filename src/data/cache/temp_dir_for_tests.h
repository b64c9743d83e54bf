#pragma once
// A fresh directory under the temporary directory for one test, removed with everything in it
// when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kivo::data::cache {

class TempDirForTests {
 public:
  TempDirForTests() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-cache-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDirForTests() { std::filesystem::remove_all(path_); }
  TempDirForTests(const TempDirForTests&) = delete;
  TempDirForTests& operator=(const TempDirForTests&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivo::data::cache
