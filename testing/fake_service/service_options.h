#pragma once
// Start-up options shared by the servers of the fake service.

#include <cstddef>
#include <optional>
#include <string>

#include "store.h"

namespace kivo::fake {

// A server certificate chain and its private key, both PEM files.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

struct FakeServiceOptions {
  int grpc_port = 0;  // 0 picks a free port
  int rest_port = 0;
  std::optional<TlsFiles> tls;  // both servers speak TLS with it when set
  StoreOptions store;
  // GetBlob sends blobs in chunks of this size; well below gRPC's 4 MiB message limit.
  std::size_t blob_chunk_size = 256 * 1024;
  bool journal = true;
};

}  // namespace kivo::fake
