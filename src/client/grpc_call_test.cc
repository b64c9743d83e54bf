// The client's calls against a small generic gRPC server in the test that answers from a script
// chosen by the request's repository id: the replies the project's fake service never sends (an OK
// without a message, chunks after the one marked eof).

#include "client/grpc_call.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client/call_progress.h"
#include "kivo/vcs/vcs.pb.h"

namespace kivo::client {
namespace {

using protocol::BlobRange;
using protocol::GetBlobRequest;
using protocol::GetCommitRequest;
using protocol::GetCommitResponse;
using protocol::Oid;
namespace methods = protocol::methods;

namespace pb = ::kivo::vcs;

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string string_of(const grpc::ByteBuffer& buffer) {
  grpc::Slice slice;
  EXPECT_TRUE(buffer.DumpToSingleSlice(&slice).ok());
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

std::string chunk(const std::string& data, bool eof) {
  pb::BlobChunk c;
  c.set_data(data);
  c.set_eof(eof);
  return c.SerializeAsString();
}

const std::string kUndecodable = std::string("\x0A\x05\x00", 3);

struct Script {
  std::vector<std::string> replies;
  grpc::Status status;
};

Script script_for(const std::string& method, const std::string& repo) {
  if (method == "/kivo.vcs.VCSService/GetBlob") {
    if (repo == "two-chunks") return {{chunk("ab", false), chunk("cd", true)}, grpc::Status::OK};
    if (repo == "bad-second") return {{chunk("ab", false), kUndecodable}, grpc::Status::OK};
    if (repo == "fails-after-one") {
      return {{chunk("ab", false)}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "went away")};
    }
    if (repo == "eof-then-more") {
      std::vector<std::string> replies(200, chunk(std::string(1000, 'x'), false));
      replies.front() = chunk("ab", true);
      return {std::move(replies), grpc::Status::OK};
    }
    return {{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours")};
  }
  if (repo == "good" || repo.starts_with("good-")) {
    pb::GetCommitResponse r;
    r.mutable_commit()->set_author_name("ann");
    r.mutable_commit()->mutable_oid()->set_value(std::string(20, '\x07'));
    return {{r.SerializeAsString()}, grpc::Status::OK};
  }
  if (repo == "empty") return {{}, grpc::Status::OK};
  if (repo == "undecodable") return {{kUndecodable}, grpc::Status::OK};
  return {{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such commit")};
}

class ScriptedService : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    ++calls;
    auto auth = ctx->client_metadata().find("authorization");
    return new Reactor(this, ctx->method(),
                       auth == ctx->client_metadata().end()
                           ? std::string()
                           : std::string(auth->second.data(), auth->second.size()));
  }

  void record(const std::string& method, const std::string& request, std::string authorization) {
    std::lock_guard lock(mu);
    last_method = method;
    last_request = request;
    last_authorization = std::move(authorization);
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_method;
  std::string last_request;
  std::string last_authorization;

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedService* service, std::string method, std::string authorization)
        : service_(service), method_(std::move(method)), authorization_(std::move(authorization)) {
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      std::string bytes = string_of(request_);
      service_->record(method_, bytes, authorization_);
      pb::GetBlobRequest blob;
      pb::GetCommitRequest commit;
      bool is_blob = method_ == "/kivo.vcs.VCSService/GetBlob";
      bool parsed = is_blob ? blob.ParseFromString(bytes) : commit.ParseFromString(bytes);
      if (!parsed) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request"));
      script_ = script_for(method_, is_blob ? blob.repo_id() : commit.repo_id());
      next();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::CANCELLED);
      next();
    }
    void OnDone() override { delete this; }

   private:
    void next() {
      if (sent_ < script_.replies.size()) {
        reply_ = buffer_of(script_.replies[sent_++]);
        StartWrite(&reply_);
      } else {
        Finish(script_.status);
      }
    }

    ScriptedService* service_;
    std::string method_;
    std::string authorization_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    Script script_;
    std::size_t sent_ = 0;
  };
};

// A TCP link to a port on 127.0.0.1 whose way there carries at most `bytes_per_second` (a slow
// uplink); the way back is not slowed.
class ThrottledLink {
 public:
  ThrottledLink(int target_port, double bytes_per_second)
      : target_port_(target_port), rate_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ThrottledLink(const ThrottledLink&) = delete;
  ThrottledLink& operator=(const ThrottledLink&) = delete;
  ~ThrottledLink() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in addr = loopback(target_port_);
      EXPECT_EQ(::connect(service, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(service);
      pumps_.emplace_back([this, client, service] { pump(client, service, rate_); });
      pumps_.emplace_back([client, service] { pump(service, client, 0); });
    }
  }

  // Copies `from` to `to` until `from` ends, no faster than `rate` bytes a second (0: at once).
  // An idle link saves up no time: each piece waits until the one before has had its share.
  static void pump(int from, int to, double rate) {
    auto free_at = std::chrono::steady_clock::now();
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      if (rate > 0) {
        free_at = std::max(free_at, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(free_at);
        free_at += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / rate));
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w =
            ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int target_port_;
  double rate_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

class CallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ScriptedService;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(service_);
    server_ = builder.BuildAndStart().release();
    port_ = port;
    channel_ = new std::shared_ptr<grpc::Channel>(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  static void TearDownTestSuite() {
    delete channel_;
    server_->Shutdown();
    delete server_;
    delete service_;
  }

  static StubClient stub_on(std::shared_ptr<grpc::Channel> channel) {
    return StubClient{std::move(channel), AuthInterceptor("Bearer key"),
                      StubClient::kMaxRequestBytes};
  }

  static support::Result<GetCommitResponse, Status> get_commit(const StubClient& stub,
                                                               const std::string& repo) {
    Oid oid;
    oid.value.fill(0x42);
    return call_unary(stub, methods::kGetCommit,
                      GetCommitRequest{.repo_id = repo, .commit_oid = oid});
  }

  // The blob's bytes with "$" for the stream's normal end, or the status that ended it.
  static std::string get_blob(const StubClient& stub, const std::string& repo) {
    std::vector<std::uint8_t> out{'>'};
    auto read = read_blob_stream(stub, GetBlobRequest{.repo_id = repo, .range = BlobRange{}}, out);
    if (!read.ok()) {
      // A failed read leaves `out` as it was.
      EXPECT_EQ(out, std::vector<std::uint8_t>{'>'});
      return status_text(read.error());
    }
    return std::string(out.begin() + 1, out.end());
  }

  static std::string status_text(const Status& s) {
    return fmt::format("{} {}{}", static_cast<int>(s.code), s.message,
                       s.conclusive ? " (conclusive)" : "");
  }

  static ScriptedService* service_;
  static grpc::Server* server_;
  static int port_;
  static std::shared_ptr<grpc::Channel>* channel_;
};

ScriptedService* CallsTest::service_;
grpc::Server* CallsTest::server_;
int CallsTest::port_;
std::shared_ptr<grpc::Channel>* CallsTest::channel_;

TEST_F(CallsTest, UnaryOutcomes) {
  const StubClient stub = stub_on(*channel_);
  struct Case {
    std::string repo;
    std::string expected;  // "ok" or "code message"
  } cases[] = {
      {"good", "ok"},
      {"empty", "13 Missing response message."},
      {"undecodable",
       "13 failed to decode Protobuf message: GetCommitResponse.commit: buffer underflow "
       "(conclusive)"},
      {"missing", "5 no such commit"},
  };
  for (const auto& c : cases) {
    auto r = get_commit(stub, c.repo);
    EXPECT_EQ(r.ok() ? "ok" : status_text(r.error()), c.expected) << c.repo;
  }
}

TEST_F(CallsTest, UnaryRequestAndReplyCrossTheWire) {
  auto r = get_commit(stub_on(*channel_), "good");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->commit->author_name, "ann");
  EXPECT_EQ(r->commit->oid->value[19], 0x07);

  std::lock_guard lock(service_->mu);
  EXPECT_EQ(service_->last_method, "/kivo.vcs.VCSService/GetCommit");
  EXPECT_EQ(service_->last_authorization, "Bearer key");
  pb::GetCommitRequest seen;
  ASSERT_TRUE(seen.ParseFromString(service_->last_request));
  EXPECT_EQ(seen.repo_id(), "good");
  EXPECT_EQ(seen.commit_oid().value(), std::string(20, '\x42'));
}

// A watched call is asked before its request goes out and reports its reply; one whose request is
// large enough to take a while to send also reports its being sent whole, so that work bounded by
// progress (a release) sees a long send move. A small request goes in one batch, without steps.
TEST_F(CallsTest, AWatchedCallReportsItsReplyAndALargeRequestItsSending) {
  struct Watcher final : CallProgress {
    int asked = 0;
    int advanced_times = 0;
    void advanced() override { ++advanced_times; }
    bool may_send(bool) override {
      ++asked;
      return true;
    }
  };
  struct Case {
    std::size_t padding;  // bytes added to the request
    int advanced_times;
  };
  const Case cases[] = {{0, 1}, {64 << 10, 2}};
  const StubClient stub = stub_on(*channel_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding);
    Watcher watcher;
    const WatchCallProgress watch(watcher);
    auto r = get_commit(stub, "good-" + std::string(c.padding, 'r'));
    ASSERT_TRUE(r.ok()) << status_text(r.error());
    EXPECT_EQ(r->commit->author_name, "ann");
    EXPECT_EQ(watcher.asked, 1);
    EXPECT_EQ(watcher.advanced_times, c.advanced_times);
  }
}

TEST_F(CallsTest, StreamOutcomes) {
  const StubClient stub = stub_on(*channel_);
  EXPECT_EQ(get_blob(stub, "two-chunks"), "abcd");
  EXPECT_EQ(get_blob(stub, "bad-second"),
            "13 failed to decode Protobuf message: BlobChunk.data: buffer underflow (conclusive)");
  EXPECT_EQ(get_blob(stub, "fails-after-one"), "14 went away");
  EXPECT_EQ(get_blob(stub, "refused"), "7 not yours");

  std::lock_guard lock(service_->mu);
  EXPECT_EQ(service_->last_method, "/kivo.vcs.VCSService/GetBlob");
  EXPECT_EQ(service_->last_authorization, "Bearer key");
}

// The chunks after the one marked eof are not read, and the call is released: the thread's next
// calls on the channel go on as usual.
TEST_F(CallsTest, ChunksAfterEofAreDroppedAndTheCallReleased) {
  const StubClient stub = stub_on(*channel_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_blob(stub, "eof-then-more"), "ab");
  EXPECT_TRUE(get_commit(stub, "good").ok());
  EXPECT_EQ(get_blob(stub, "two-chunks"), "abcd");
}

// The send limit is the request's size on the wire: a request of exactly the limit is sent, one
// byte over fails at once, conclusively, and never reaches the service.
TEST_F(CallsTest, ARequestIsSentUpToTheLimitAndRefusedOneByteOver) {
  Oid oid;
  oid.value.fill(0x42);
  const GetCommitRequest request{.repo_id = "good", .commit_oid = oid};
  const std::size_t size = protocol::encode_request(request).Length();
  for (const std::size_t limit : {size, size - 1}) {
    SCOPED_TRACE(limit);
    const StubClient stub{*channel_, AuthInterceptor("Bearer key"), limit};
    const int calls = service_->calls.load();
    auto reply = call_unary(stub, methods::kGetCommit, request);
    if (limit == size) {
      EXPECT_TRUE(reply.ok()) << status_text(reply.error());
      EXPECT_EQ(service_->calls.load(), calls + 1);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(status_text(reply.error()),
                fmt::format("8 request of {} bytes is larger than the {} bytes the client sends "
                            "(conclusive)",
                            size, limit));
      EXPECT_EQ(service_->calls.load(), calls);
    }
  }
}

// A unary attempt has its stall limit plus the time its request takes on the slowest link it
// allows for (64 KiB/s): a large request over a link slower than the stall allows, and well above
// that rate, gets through and is answered.
TEST_F(CallsTest, ALargeRequestOverASlowLinkHasTheTimeToBeSent) {
  constexpr double kLinkBytesPerSecond = 512.0 * 1024;
  constexpr auto kStall = std::chrono::milliseconds(250);
  ThrottledLink link(port_, kLinkBytesPerSecond);
  StubClient stub = stub_on(grpc::CreateChannel("127.0.0.1:" + std::to_string(link.port()),
                                                grpc::InsecureChannelCredentials()));
  stub.stall_limit = kStall;
  // About two seconds of sending at the link's rate: four stalls at least.
  const std::string repo = "good-" + std::string(1 << 20, 'r');
  Oid oid;
  oid.value.fill(0x42);
  const auto started = std::chrono::steady_clock::now();
  auto reply =
      call_unary(stub, methods::kGetCommit, GetCommitRequest{.repo_id = repo, .commit_oid = oid});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply.ok()) << status_text(reply.error()) << " after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
  EXPECT_EQ(reply->commit->author_name, "ann");
  // The link was as slow as it is meant to be: the attempt outlived several stalls.
  EXPECT_GT(took, 4 * kStall);
}

// A channel that cannot connect fails each call with the transport's own status.
TEST_F(CallsTest, UnreachableServiceGivesTheTransportStatus) {
  const StubClient stub =
      stub_on(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  auto unary = get_commit(stub, "good");
  ASSERT_FALSE(unary.ok());
  EXPECT_EQ(unary.error().code, StatusCode::Unavailable);
  const std::string blob = get_blob(stub, "two-chunks");
  EXPECT_TRUE(blob.starts_with("14 ")) << blob;
}

}  // namespace
}  // namespace kivo::client
