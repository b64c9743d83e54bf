#pragma once
// Helpers shared by the fake service's tests: a scratch directory with a small sample tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_service.h"

namespace kivo::fake::testing {

// A directory under TMPDIR, removed with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-fake-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  void write(const std::string& rel, const std::string& content, bool executable = false) const {
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), executable ? 0755 : 0644);
  }

 private:
  std::filesystem::path path_;
};

// The sample tree whose git tree id is known: a.txt, run.sh (executable), link -> a.txt,
// sub/b.txt and the empty directory "empty".
inline constexpr const char* kSampleTreeId = "84dee07336cadae5facc164e5e3208f40ac54b15";
inline constexpr const char* kSampleSubTreeId = "f8f7aefc2900a3d737cea9eee45729fd55761e1a";

inline void write_sample(const ScratchDir& dir) {
  dir.write("a.txt", "hello\n");
  dir.write("run.sh", "#!/bin/sh\n", true);
  dir.write("sub/b.txt", "b\n");
  std::filesystem::create_directories(dir.path() / "empty");
  std::filesystem::create_symlink("a.txt", dir.path() / "link");
}

// A started service with the sample tree seeded as acme/demo, whose key is "key".
class SampleServiceTest : public ::testing::Test {
 protected:
  void start(const FakeServiceOptions& options) {
    auto started = FakeService::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    service_ = std::move(started).value();
    write_sample(dir_);
    auto seeded = service_->seed_directory("acme", "key", "demo", dir_.path());
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    seeded_ = *seeded;
  }

  ScratchDir dir_;
  std::unique_ptr<FakeService> service_;
  SeededRepo seeded_;
};

}  // namespace kivo::fake::testing
