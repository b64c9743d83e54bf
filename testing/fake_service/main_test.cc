// The kivo-fake-service binary as other processes use it: the start-up line, the flags, and a
// clean stop on SIGTERM or when its standard input closes.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kivo/vcs/vcs.grpc.pb.h"
#include "object_id.h"
#include "test_support.h"

// Passed to posix_spawn so the child runs with the test's environment.
extern char** environ;

namespace kivo::fake {
namespace {

namespace pb = ::kivo::vcs;
using json = nlohmann::json;

// Runs the binary at KIVO_FAKE_SERVICE_BIN with its standard input and output on pipes held by the
// test.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), KIVO_FAKE_SERVICE_BIN);
    int in[2], out[2];
    // Both pipes are close-on-exec, so the child keeps only the copies dup2 places on descriptors
    // 0 and 1, which do not inherit the flag. If a pipe fails, pid stays -1 and the tests' pid
    // check fails.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, the child sees end of file once close_stdin runs, and
    // reads of stdout_ return 0 once the child exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    // A child never reaped by wait_exit is killed and reaped, so a failed test leaves neither a
    // running server nor a zombie behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (stdout_ >= 0) close(stdout_);
  }

  // The first line the child prints, or empty when none comes within the time limit.
  std::string read_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      // The 100 ms poll timeout lets the deadline be checked. Reading one byte at a time consumes
      // nothing after the newline, and a read of 0 bytes ends the loop with "".
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }

  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // The exit status, or -1 when the child does not end within the time limit.
  int wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal gives 128 plus its number, so SIGKILL gives 137, never equal to the
        // exit statuses 0, 1 or 2 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
};

TEST(BinaryTest, ServesTheSeedAndStopsOnSigterm) {
  testing::ScratchDir dir;
  testing::write_sample(dir);
  // The seed is stored under the API key "k", so both clients below authorize with "Bearer k".
  Child child({"--seed", "acme/demo=" + dir.path().string(), "--api-key", "k", "--page-size", "2"});
  ASSERT_GT(child.pid(), 0);
  json ports = json::parse(child.read_line(), nullptr, false);
  ASSERT_TRUE(ports.is_object()) << ports;
  int grpc_port = ports.value("grpc_port", 0), rest_port = ports.value("rest_port", 0);
  ASSERT_GT(grpc_port, 0);
  ASSERT_GT(rest_port, 0);

  httplib::Client http("127.0.0.1", rest_port);
  auto res = http.Get("/v1/acme/demo", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json repo = json::parse(res->body);

  auto stub = pb::VCSService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port),
                                                          grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer k");
  pb::ListTreeRequest req;
  req.set_repo_id(repo["id"].get<std::string>());
  req.mutable_tree_oid()->set_value(*bytes_from_hex(testing::kSampleTreeId));
  pb::ListTreeResponse resp;
  grpc::Status s = stub->ListTree(&ctx, req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // With --page-size 2 the listing stops at two entries and returns a continuation token, which
  // shows that the flag reached the store.
  EXPECT_EQ(resp.entries_size(), 2);
  EXPECT_FALSE(resp.next_page_token().empty());

  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(BinaryTest, StopsWhenStandardInputCloses) {
  Child child({});
  // Waiting for the start-up line makes standard input close only after both servers listen.
  ASSERT_FALSE(child.read_line().empty());
  child.close_stdin();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(BinaryTest, RefusesBadArgumentsAndSeeds) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 cases fail in argument parsing; status 1 cases parse but fail once the service has
  // started, while seeding or loading a fixture.
  for (const Case& c :
       {Case{{"--bogus", "1"}, 2}, Case{{"--grpc-port"}, 2},
        Case{{"--tls-cert", "only-cert.pem"}, 2}, Case{{"--seed", "acme/demo=/nonexistent/dir"}, 1},
        Case{{"--fixture", "/nonexistent/fixture.json"}, 1}}) {
    Child child(c.args);
    EXPECT_EQ(child.wait_exit(), c.status) << c.args[0];
  }
}

}  // namespace
}  // namespace kivo::fake
