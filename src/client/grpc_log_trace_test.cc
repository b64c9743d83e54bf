// The API key never reaches a log line, also with gRPC's transport traces on. The traces are read
// from the environment when gRPC starts, so the client runs in a child process (this test binary
// again, with the traces switched on) and the parent reads everything the child wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/fake_fixture_test_util.h"
#include "support/capture_layer.h"

extern char** environ;

namespace kivo::client {
namespace {

constexpr char kChildFlag[] = "KIVO_KEY_TRACE_CHILD";

std::string hex_form(std::string_view text, bool upper, std::string_view separator) {
  std::string out;
  for (unsigned char c : text) {
    if (!out.empty()) out += separator;
    out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  }
  return out;
}

// The forms in which a byte dump could show the key: its text and its hex, spaced or not.
std::vector<std::string> key_forms(std::string_view key) {
  return {std::string(key), hex_form(key, false, " "), hex_form(key, true, " "),
          hex_form(key, false, ""), hex_form(key, true, "")};
}

std::string carried_form(std::string_view text, std::string_view key) {
  for (const std::string& form : key_forms(key)) {
    if (text.find(form) != std::string_view::npos) return form;
  }
  return "";
}

// Runs in the child: calls the service with the traces on and prints every event it captured.
TEST(KeyInTracesChild, CallsWithTracesOn) {
  if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs as the child of KeyInTraces";
  auto service = fake::FakeService::start({});
  ASSERT_TRUE(service.ok());
  auto seeded = (*service)->seed_fixture(testing::kFixture, testing::kApiKey);
  ASSERT_TRUE(seeded.ok());
  support::trace::ScopedCapture capture;
  ServiceClientConfig config;
  config.api_key = testing::kApiKey;
  config.vcs_endpoint = fmt::format("http://127.0.0.1:{}", (*service)->grpc_port());
  config.retry = testing::fast_retry();
  auto client = ServiceClient::from_config(std::move(config));
  ASSERT_TRUE(client.ok());
  VcsClient vcs = client->vcs(seeded->front().id);
  auto ref = vcs.resolve_ref("refs/heads/main");
  ASSERT_TRUE(ref.ok());
  auto blob = vcs.get_blob(ref->target_oid->value, 0, 0);  // a commit id: NotFound, still a call
  std::size_t bridged = 0;
  for (const auto& event : capture->events()) {
    if (event.target != "log") continue;
    ++bridged;
    std::cout << "EVENT " << event.message;
    for (const auto& f : event.fields) std::cout << " " << f.name << "=" << f.value.to_text();
    std::cout << "\n";
  }
  // The traces were on: gRPC's lines did reach the bridge.
  EXPECT_GT(bridged, 0u);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(KeyInTraces, NoEventAndNothingOnStderrCarriesTheKey) {
  char out_path[] = "/tmp/kivo-key-trace-XXXXXX";
  const int out_fd = mkstemp(out_path);
  ASSERT_GE(out_fd, 0);
  char err_path[] = "/tmp/kivo-key-trace-XXXXXX";
  const int err_fd = mkstemp(err_path);
  ASSERT_GE(err_fd, 0);

  // The child runs its one test whole: a shard of this run's would leave it nothing to run.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GRPC_TRACE=") || entry.starts_with("GRPC_VERBOSITY=") ||
        entry.starts_with("GTEST_TOTAL_SHARDS=") || entry.starts_with("GTEST_SHARD_INDEX=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back(std::string(kChildFlag) + "=1");
  env_text.push_back("GRPC_TRACE=tcp,http,http2_stream_state,api,call,secure_endpoint");
  env_text.push_back("GRPC_VERBOSITY=debug");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=KeyInTracesChild.CallsWithTracesOn";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = slurp(out_path);
  const std::string err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);

  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << err;
  ASSERT_NE(out.find("EVENT "), std::string::npos) << out;
  EXPECT_EQ(carried_form(out, testing::kApiKey), "") << "an event carries the key";
  EXPECT_EQ(carried_form(err, testing::kApiKey), "") << "stderr carries the key";
}

}  // namespace
}  // namespace kivo::client
