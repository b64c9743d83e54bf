// The HTTP client's pool of libcurl handles under concurrent use: shared safely, and bounded in
// the connections it keeps open once the requests are over.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "client/transport/curl_client.h"
#include "client/transport/http_peer_test_util.h"

namespace kivo::client {
namespace {

// The inodes of this process's open sockets.
std::set<std::string> own_socket_inodes() {
  std::set<std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    const std::string_view text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text.starts_with("socket:[")) out.emplace(text.substr(8, text.size() - 9));
  }
  closedir(dir);
  return out;
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own
}

// Descriptors this process holds on connections to `port` (its client side, whatever the state:
// a connection the server closed stays in CLOSE_WAIT while its descriptor is open).
std::size_t connections_to(int port) {
  const std::set<std::string> own = own_socket_inodes();
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  std::size_t count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const std::size_t colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && own.count(inode)) ++count;
  }
  return count;
}

class CurlPoolTest : public ::testing::Test {
 protected:
  // `threads` callers, each sending `each` requests through one shared client.
  void burst(HttpClient& client, int threads, int each) {
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          auto reply = client.execute(HttpRequest{"GET", peer_.url("/v1/acme/demo"), {}, ""});
          ASSERT_TRUE(reply.ok()) << debug_string(reply.error());
          EXPECT_EQ(reply->status, 200);
          EXPECT_EQ(reply->body, kBody);
        }
      });
    }
    for (auto& caller : callers) caller.join();
  }

  static constexpr char kBody[] = R"({"id":"r-1"})";
  testing::HttpPeer peer_{kBody};
};

// Handles go back to the pool from many threads at once; the pool's lock keeps it whole.
TEST_F(CurlPoolTest, SharedClientServesManyThreads) {
  const auto client = new_curl_client({});
  burst(*client, 8, 100);
  EXPECT_EQ(peer_.requests().size(), 800u);
}

// Polls `done` every 10 ms for up to 10 s: the server closes its side of a connection on its own
// threads, and the pool closes idle handles on its own.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(CurlPoolTest, IdleHandlesAreBoundedAndClosedAfterTheIdleLimit) {
  const std::size_t baseline = open_descriptors();
  {
    // An idle limit no test reaches: what is left after the burst is the pool's bound alone.
    CurlClientOptions curl;
    curl.max_idle_handles = 2;
    curl.idle_timeout = std::chrono::hours(1);
    const auto client = new_curl_client(curl);
    burst(*client, 32, 1);
    // Each idle handle may keep a connection and libcurl's wake-up socket pair.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline + 2 * 3; }))
        << open_descriptors() << " descriptors after the burst, " << baseline << " before";
    EXPECT_LE(connections_to(peer_.port()), 2u);
  }
  // The idle handles close with the client.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }))
      << open_descriptors() << " descriptors after the client, " << baseline << " before";

  CurlClientOptions curl;
  curl.max_idle_handles = 2;
  curl.idle_timeout = std::chrono::milliseconds(100);
  const auto client = new_curl_client(curl);
  burst(*client, 32, 1);
  // Closed once idle past the limit, with no request to prompt it.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }))
      << open_descriptors() << " descriptors after the idle limit, " << baseline << " before";
  EXPECT_EQ(connections_to(peer_.port()), 0u);
  // The pool still serves after it was emptied.
  EXPECT_TRUE(client->execute(HttpRequest{"GET", peer_.url("/v1/acme/demo"), {}, ""}).ok());
}

}  // namespace
}  // namespace kivo::client
