// kivo-fake-service: the fake version-control service as a process, for the JavaScript tests, the
// benchmarks and the demo. Prints {"grpc_port":N,"rest_port":M} on one line once both servers
// listen, and stops cleanly on SIGTERM, SIGINT or when its standard input closes.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"

namespace {

using kivo::fake::FakeService;
using kivo::fake::FakeServiceOptions;

constexpr const char* kUsage =
    "usage: kivo-fake-service [--grpc-port N] [--rest-port N] [--seed ORG/REPO=DIR]...\n"
    "                         [--fixture FILE]... [--api-key KEY] [--tls-cert FILE --tls-key "
    "FILE]\n"
    "                         [--page-size N] [--blob-chunk-size N]\n";

struct Seed {
  std::string org, repo, dir;
};

// Everything the command line sets. The API key defaults to "kivo-test-key" and is handed to every
// seed directory and fixture load.
struct Args {
  FakeServiceOptions options;
  std::vector<Seed> seeds;
  std::vector<std::string> fixtures;
  std::string api_key = "kivo-test-key";
};

// Accepts only a whole decimal string in [0, max]. strtol's end pointer must reach the terminator,
// so "80x" fails, the emptiness check rejects "", errno catches overflow, and "-1" parses but
// fails the range check.
bool parse_number(const std::string& text, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0' && !text.empty() && out >= 0 && out <= max;
}

// Every flag takes exactly one value, so a flag in last place fails. A known flag whose number
// does not parse falls through the whole chain to the final else and fails as if unknown.
bool parse_args(int argc, char** argv, Args& args) {
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    long n = 0;
    if (flag == "--grpc-port" && parse_number(value, 65535, n)) {
      args.options.grpc_port = static_cast<int>(n);
    } else if (flag == "--rest-port" && parse_number(value, 65535, n)) {
      args.options.rest_port = static_cast<int>(n);
    } else if (flag == "--page-size" && parse_number(value, 1000000, n) && n > 0) {
      args.options.store.default_page_size = static_cast<std::uint32_t>(n);
    } else if (flag == "--blob-chunk-size" && parse_number(value, 4 << 20, n) && n > 0) {
      args.options.blob_chunk_size = static_cast<std::size_t>(n);
    } else if (flag == "--seed") {
      // The first '/' must come before '='. For "acme/demo=/tmp/d" slash is 4 and eq is 9, giving
      // org "acme", repo "demo" (4 characters from index 5) and dir "/tmp/d", which may itself
      // contain slashes.
      std::size_t eq = value.find('='), slash = value.find('/');
      if (eq == std::string::npos || slash == std::string::npos || slash > eq) return false;
      args.seeds.push_back(
          {value.substr(0, slash), value.substr(slash + 1, eq - slash - 1), value.substr(eq + 1)});
    } else if (flag == "--fixture") {
      args.fixtures.push_back(value);
    } else if (flag == "--api-key") {
      args.api_key = value;
    } else if (flag == "--tls-cert") {
      cert = value;
    } else if (flag == "--tls-key") {
      key = value;
    } else {
      return false;
    }
  }
  // A certificate without a key, or a key without a certificate, is a usage error; TLS is only set
  // once both are known.
  if (cert.empty() != key.empty()) return false;
  if (!cert.empty()) args.options.tls = kivo::fake::TlsFiles{cert, key};
  return true;
}

// Outlives main: the watcher threads may still be blocked in sigwait or read when it returns.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  // Sets the flag under the lock so the waiter in main cannot miss it. Both watchers may raise,
  // and a second raise only sets the flag again.
  void raise() {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // watcher's sigwait receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, a write to a peer that has closed its socket returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  Args args;
  // Exit status 2 marks a usage error, 1 a failure to start or seed, and 0 a requested stop.
  if (!parse_args(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto started = FakeService::start(args.options);
  if (!started) {
    fmt::print(stderr, "kivo-fake-service: {}\n", started.error().message);
    return 1;
  }
  std::unique_ptr<FakeService> service = std::move(started).value();
  // Seeds load before fixtures and both before the port line is printed, so a reader of that line
  // finds the data in place. Any failure exits before printing.
  for (const Seed& s : args.seeds) {
    auto seeded = service->seed_directory(s.org, args.api_key, s.repo, s.dir);
    if (!seeded) {
      fmt::print(stderr, "kivo-fake-service: seeding {}/{}: {}\n", s.org, s.repo,
                 seeded.error().message);
      return 1;
    }
  }
  for (const std::string& f : args.fixtures) {
    auto seeded = kivo::fake::seed_from_fixture_file(service->store(), f, args.api_key);
    if (!seeded) {
      fmt::print(stderr, "kivo-fake-service: {}\n", seeded.error().message);
      return 1;
    }
  }

  auto* signal_state = new StopSignal;
  std::thread([signal_state, stop_signals] {
    int sig = 0;
    // The blocked signal is taken here synchronously; no handler runs, so raise can safely take
    // the mutex.
    sigwait(&stop_signals, &sig);
    signal_state->raise();
  }).detach();
  std::thread([signal_state] {
    char buf[4096];
    while (true) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      // Data on standard input is read and discarded, and EINTR retries. End of file (n == 0) or
      // any other read error falls through and asks for a stop.
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // A process started without any standard input has nothing to watch there.
      if (n < 0 && errno == EBADF) return;
      signal_state->raise();
      return;
    }
  }).detach();

  fmt::print("{{\"grpc_port\":{},\"rest_port\":{}}}\n", service->grpc_port(), service->rest_port());
  // Standard output is a pipe for the test's reader and so fully buffered; without the flush the
  // line could sit unsent while the process waits.
  std::fflush(stdout);

  std::unique_lock lock(signal_state->mu);
  // The predicate covers a raise that came before the wait began, as well as spurious wakeups.
  signal_state->cv.wait(lock, [&] { return signal_state->stop; });
  // The lock is dropped before the slow stop so that a later raise from the other watcher does not
  // block on it.
  lock.unlock();
  service->stop();
  return 0;
}
