// Recovery of the client after an outage of the in-process fake service (its gRPC server stops and
// serves again on the same port), with the default retry settings. Rows:
//   - a fresh client's first read, without an outage and after one that an older client of the
//     same process lived through (target: at most 1.2 times the first, plus 50 ms);
//   - a call that was retrying through an outage of 2 s: the time from the moment the service's
//     port accepts connections again until the call has its answer;
//   - a call made 200 ms after the port accepts connections again, with a single attempt: whether
//     it succeeds (target: every round).
// Each row prints the median and the worst of its rounds.
//
//   reconnect_bench [rounds]      (default 5)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/service_client.h"
#include "fake_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::client::RetryConfig;
using kivo::client::ServiceClient;
using kivo::client::ServiceClientConfig;
using kivo::fake::accepts_connections;

constexpr char kKey[] = "bench-key-0123456789";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Serves again and returns the moment the port accepts connections.
Clock::time_point serve_again(kivo::fake::FakeService& service) {
  if (!service.serve_again().ok()) std::abort();
  while (!accepts_connections(service.grpc_port())) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Clock::now();
}

struct Bench {
  std::unique_ptr<kivo::fake::FakeService> service;
  std::string repo;

  ServiceClient client(RetryConfig retry = RetryConfig::defaults()) const {
    ServiceClientConfig config;
    config.api_key = kKey;
    config.vcs_endpoint = "http://" + service->grpc_target();
    config.retry = retry;
    return std::move(ServiceClient::from_config(std::move(config))).value();
  }

  // Whether the call reached the service (the empty repository has no bookmark to resolve).
  bool read(const ServiceClient& c) const {
    auto ref = c.vcs(repo).resolve_ref("refs/heads/main");
    return ref.ok() || ref.error().status.code != kivo::client::StatusCode::Unavailable;
  }
};

RetryConfig one_attempt() {
  RetryConfig retry;
  retry.max_elapsed_time = std::chrono::nanoseconds(0);
  return retry;
}

void print_row(const char* name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%-58s median %8.1f %s   worst %8.1f %s\n", name, values[values.size() / 2], unit,
              values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Bench b;
  kivo::fake::FakeServiceOptions options;
  options.journal = false;
  b.service = std::move(kivo::fake::FakeService::start(options)).value();
  b.service->store().add_org("acme", kKey);
  b.repo = b.service->store().create_repo("acme", "bench", "main").value();

  std::vector<double> fresh, fresh_after, recovery;
  int single_ok = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      const auto start = Clock::now();
      const bool ok = b.read(b.client());
      fresh.push_back(ok ? ms_since(start) : 1e9);
    }
    {
      // An older client lives through the outage; a new one reads first after it.
      const ServiceClient old = b.client(one_attempt());
      b.read(old);
      b.service->stop_serving();
      for (int i = 0; i < 3; ++i) b.read(old);
      serve_again(*b.service);
      const auto start = Clock::now();
      const bool ok = b.read(b.client());
      fresh_after.push_back(ok ? ms_since(start) : 1e9);
    }
    {
      // A call retrying (default settings) through a 2 s outage.
      const ServiceClient c = b.client();
      b.read(c);
      b.service->stop_serving();
      auto call = std::async(std::launch::async, [&] {
        const bool ok = b.read(c);
        return std::pair(ok, Clock::now());
      });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const auto back = serve_again(*b.service);
      const auto [ok, done] = call.get();
      recovery.push_back(ok ? std::chrono::duration<double, std::milli>(done - back).count() : 1e9);
    }
    {
      // One attempt, 200 ms after the port accepts connections again.
      const ServiceClient c = b.client(one_attempt());
      b.read(c);
      b.service->stop_serving();
      for (int i = 0; i < 3; ++i) b.read(c);
      serve_again(*b.service);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (b.read(c)) ++single_ok;
    }
  }
  print_row("fresh client, first read, no outage", fresh, "ms");
  print_row("fresh client, first read after an outage", fresh_after, "ms");
  std::vector<double> fresh_sorted = fresh, after_sorted = fresh_after;
  std::sort(fresh_sorted.begin(), fresh_sorted.end());
  std::sort(after_sorted.begin(), after_sorted.end());
  const double base = fresh_sorted[fresh_sorted.size() / 2];
  std::printf("%-58s %.2fx (target at most 1.2x + 50 ms = %.1f ms)\n",
              "  median after an outage over median without",
              after_sorted[after_sorted.size() / 2] / base, 1.2 * base + 50);
  print_row("retrying call, answer after the port accepts again", recovery, "ms");
  std::printf("%-58s %d of %d\n", "single attempt 200 ms after the port accepts: succeeded",
              single_ok, rounds);
  return 0;
}
