// What opening a full disk tier reads: fills a tier (2 GiB by default, or the MiB given as the
// first argument) with 1 MiB entries, then reopens it through a DiskFiles that counts the bytes
// read, and prints them with the entries recovered.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "data/cache/disk_store.h"

namespace kivo::data::cache {
namespace {

class CountingFiles : public DiskFiles {
 public:
  std::atomic<std::uint64_t> bytes_read{0};
  ssize_t preadv(int fd, const iovec* iov, int count, off_t offset) override {
    const ssize_t n = DiskFiles::preadv(fd, iov, count, offset);
    if (n > 0) bytes_read += static_cast<std::uint64_t>(n);
    return n;
  }
};

int run(std::uint64_t capacity) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivo-bench-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::uint8_t> value(1 << 20);
  std::uint32_t written = 0;
  {
    CacheInstruments instruments = CacheInstruments::make(nullptr, "bench");
    auto store = DiskStore::open({dir, capacity, DiskCompression::None, "bench"}, instruments);
    if (!store.ok() || store.value() == nullptr) return 1;
    std::array<std::uint8_t, 20> key{};
    for (std::uint64_t total = 0; total + value.size() <= capacity; total += value.size()) {
      std::memcpy(key.data(), &written, 4);
      value[0] = static_cast<std::uint8_t>(written);
      if (store.value()->put(key, value)) ++written;
    }
  }
  auto files = std::make_shared<CountingFiles>();
  std::size_t recovered = 0;
  {
    CacheInstruments instruments = CacheInstruments::make(nullptr, "bench");
    auto store =
        DiskStore::open({dir, capacity, DiskCompression::None, "bench"}, instruments, files);
    if (store.ok() && store.value() != nullptr) recovered = store.value()->entry_count();
  }
  std::printf(
      "tier of %llu MiB: %u entries of 1 MiB written, %zu recovered, %llu bytes read "
      "opening it (%.0f per entry)\n",
      static_cast<unsigned long long>(capacity >> 20), written, recovered,
      static_cast<unsigned long long>(files->bytes_read.load()),
      recovered ? static_cast<double>(files->bytes_read.load()) / recovered : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kivo::data::cache

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  return kivo::data::cache::run(mib << 20);
}
