// The call helpers against a small generic gRPC server in the test that answers from a script
// chosen by the request's repository id.

#include "protocol/calls.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/delegating_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kivo/vcs/vcs.pb.h"

namespace kivo::protocol {
namespace {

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
    if (repo == "many")
      return {std::vector<std::string>(200, chunk(std::string(1000, 'x'), false)),
              grpc::Status::OK};
    return {{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours")};
  }
  if (repo == "good") {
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
    return new Reactor(this, ctx->method());
  }

  void record(const std::string& method, const std::string& request) {
    std::lock_guard lock(mu);
    last_method = method;
    last_request = request;
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_method;
  std::string last_request;

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedService* service, std::string method)
        : service_(service), method_(std::move(method)) {
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      std::string bytes = string_of(request_);
      service_->record(method_, bytes);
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
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    Script script_;
    std::size_t sent_ = 0;
  };
};

// A channel that reports it can take no more requests.
class ShutDownChannel : public grpc::experimental::DelegatingChannel {
 public:
  using DelegatingChannel::DelegatingChannel;
  grpc_connectivity_state GetState(bool) override { return GRPC_CHANNEL_SHUTDOWN; }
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
    channel_ = new std::shared_ptr<grpc::Channel>(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  static void TearDownTestSuite() {
    delete channel_;
    server_->Shutdown();
    delete server_;
    delete service_;
  }

  static support::Result<GetCommitResponse, grpc::Status> get_commit(ServiceStub& stub,
                                                                     const std::string& repo) {
    grpc::ClientContext context;
    Oid oid;
    oid.value.fill(0x42);
    return stub.call(methods::kGetCommit, context,
                     GetCommitRequest{.repo_id = repo, .commit_oid = oid});
  }

  static ServerStream<BlobChunk> get_blob(ServiceStub& stub, const std::string& repo) {
    return stub.open(methods::kGetBlob, std::make_unique<grpc::ClientContext>(),
                     GetBlobRequest{.repo_id = repo, .range = BlobRange{}});
  }

  static ScriptedService* service_;
  static grpc::Server* server_;
  static std::shared_ptr<grpc::Channel>* channel_;
};

ScriptedService* CallsTest::service_;
grpc::Server* CallsTest::server_;
std::shared_ptr<grpc::Channel>* CallsTest::channel_;

std::string status_text(const grpc::Status& s) {
  return fmt::format("{} {}", static_cast<int>(s.error_code()), s.error_message());
}

TEST_F(CallsTest, UnaryOutcomes) {
  ServiceStub stub(*channel_);
  struct Case {
    std::string repo;
    std::string expected;  // "ok" or "code message"
  } cases[] = {
      {"good", "ok"},
      {"empty", "13 Missing response message."},
      {"undecodable",
       "13 failed to decode Protobuf message: GetCommitResponse.commit: buffer underflow"},
      {"missing", "5 no such commit"},
  };
  for (const auto& c : cases) {
    auto r = get_commit(stub, c.repo);
    EXPECT_EQ(r.ok() ? "ok" : status_text(r.error()), c.expected) << c.repo;
  }
}

TEST_F(CallsTest, UnaryRequestAndReplyCrossTheWire) {
  ServiceStub stub(*channel_);
  auto r = get_commit(stub, "good");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->commit->author_name, "ann");
  EXPECT_EQ(r->commit->oid->value[19], 0x07);

  std::lock_guard lock(service_->mu);
  EXPECT_EQ(service_->last_method, "/kivo.vcs.VCSService/GetCommit");
  pb::GetCommitRequest seen;
  ASSERT_TRUE(seen.ParseFromString(service_->last_request));
  EXPECT_EQ(seen.repo_id(), "good");
  EXPECT_EQ(seen.commit_oid().value(), std::string(20, '\x42'));
}

// Every item, then at most one error, then nothing.
std::vector<std::string> drain(ServerStream<BlobChunk> stream) {
  std::vector<std::string> seen;
  while (auto item = stream.next()) {
    if (item->ok()) {
      seen.push_back(std::string((*item)->data.begin(), (*item)->data.end()) +
                     ((*item)->eof ? "$" : ""));
    } else {
      seen.push_back(status_text(item->error()));
    }
  }
  EXPECT_FALSE(stream.next().has_value());
  return seen;
}

TEST_F(CallsTest, StreamOutcomes) {
  ServiceStub stub(*channel_);
  using V = std::vector<std::string>;
  EXPECT_EQ(drain(get_blob(stub, "two-chunks")), (V{"ab", "cd$"}));
  EXPECT_EQ(drain(get_blob(stub, "bad-second")),
            (V{"ab", "13 failed to decode Protobuf message: BlobChunk.data: buffer underflow"}));
  EXPECT_EQ(drain(get_blob(stub, "fails-after-one")), (V{"ab", "14 went away"}));
  EXPECT_EQ(drain(get_blob(stub, "refused")), (V{"7 not yours"}));
}

TEST_F(CallsTest, AbandonedStreamIsReleased) {
  ServiceStub stub(*channel_);
  for (int i = 0; i < 3; ++i) {
    auto stream = get_blob(stub, "many");
    auto first = stream.next();
    ASSERT_TRUE(first && first->ok());
  }
  // The channel is still good for more calls.
  EXPECT_TRUE(get_commit(stub, "good").ok());
}

TEST_F(CallsTest, ShutDownChannelSendsNothing) {
  ServiceStub stub(std::make_shared<ShutDownChannel>(*channel_));
  int before = service_->calls.load();

  auto unary = get_commit(stub, "good");
  ASSERT_FALSE(unary.ok());
  EXPECT_EQ(unary.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(unary.error().error_message().starts_with("Service was not ready: "));

  auto seen = drain(get_blob(stub, "two-chunks"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("2 Service was not ready: "));

  EXPECT_EQ(service_->calls.load(), before);
}

// A channel that cannot connect fails each call with the transport's own status.
TEST_F(CallsTest, UnreachableServiceGivesTheTransportStatus) {
  ServiceStub stub(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
  auto unary = get_commit(stub, "good");
  ASSERT_FALSE(unary.ok());
  EXPECT_EQ(unary.error().error_code(), grpc::StatusCode::UNAVAILABLE);

  auto seen = drain(get_blob(stub, "two-chunks"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("14 ")) << seen[0];
}

TEST(MethodTable, PathsAndKinds) {
  ASSERT_EQ(kMethods.size(), 12u);
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.path, fmt::format("/{}/{}", kServiceName, m.name));
    EXPECT_EQ(m.kind == MethodKind::ServerStreaming, m.name == "GetBlob") << m.name;
  }
  EXPECT_EQ(methods::kListTree.path, "/kivo.vcs.VCSService/ListTree");
}

}  // namespace
}  // namespace kivo::protocol
