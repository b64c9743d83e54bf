#pragma once
// A tiny HTTP/1.1 server on the loopback interface for the transport's tests. It answers every
// request (one without a body) with one 200 reply, then closes its side without announcing it in
// the reply, so a client that keeps the connection for reuse holds it half-closed until it notices.
// The reply's content-length is the body's unless another text is given for it. It keeps every
// request it received. It may drip its replies, headers and all, a byte at a time, and stop.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/mutex.h"

namespace kivo::client::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  // Names in lower case, values without the blanks around them.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

class HttpPeer {
 public:
  explicit HttpPeer(std::string reply_body = "{}",
                    std::optional<std::string> content_length = std::nullopt)
      : body_(std::move(reply_body)),
        content_length_(content_length.value_or(std::to_string(body_.size()))) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // A burst of concurrent clients waits in the backlog while one request is served.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the test peer cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, target);
  }

  // Later replies go a byte every `every`, with `padding` more header lines of a few bytes each;
  // with `stop_after`, only that many bytes of each go, and the connection is then held, silent,
  // until the client hangs up (for at most 30 s).
  void drip(std::chrono::milliseconds every, int padding = 0,
            std::optional<std::size_t> stop_after = {}) {
    support::MutexLock lock(mu_);
    drip_ = every;
    padding_ = padding;
    stop_after_ = stop_after;
  }

  // The reply as it goes out whole.
  std::string reply() const {
    support::MutexLock lock(mu_);
    std::string padding;
    for (int i = 0; i < padding_; ++i) padding += fmt::format("X-Pad-{}: 0123456789\r\n", i);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
        padding, content_length_, body_);
  }

  std::vector<ReceivedRequest> requests() const {
    support::MutexLock lock(mu_);
    return received_;
  }
  void clear() {
    support::MutexLock lock(mu_);
    received_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // A client that connects and sends nothing cannot stall the peer for good.
      const timeval limit{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    record(head.substr(0, head.find("\r\n\r\n")));
    const std::string whole = reply();
    std::chrono::milliseconds drip{0};
    std::optional<std::size_t> stop_after;
    {
      support::MutexLock lock(mu_);
      drip = drip_;
      stop_after = stop_after_;
    }
    std::string_view rest = std::string_view(whole).substr(0, stop_after.value_or(whole.size()));
    while (!rest.empty() && !stop_) {
      const std::size_t step = drip.count() > 0 ? 1 : rest.size();
      const ssize_t n = ::write(conn, rest.data(), step);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
      if (drip.count() > 0) std::this_thread::sleep_for(drip);
    }
    // Silent until the client hangs up (a read then ends), the peer stops, or 30 s have passed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stop_after && !stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && ::read(conn, buf, sizeof buf) <= 0) return;
    }
  }

  void record(std::string_view head) {
    ReceivedRequest request;
    std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const std::size_t space = line.find(' ');
    request.method = line.substr(0, space);
    request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
    while (end != std::string_view::npos) {
      const std::size_t start = end + 2;
      end = head.find("\r\n", start);
      const std::string_view field = head.substr(start, end - start);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      request.headers.emplace_back(std::move(name), value);
    }
    support::MutexLock lock(mu_);
    received_.push_back(std::move(request));
  }

  const std::string body_;
  const std::string content_length_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable support::Mutex mu_;
  std::vector<ReceivedRequest> received_ GUARDED_BY(mu_);
  std::chrono::milliseconds drip_ GUARDED_BY(mu_){0};
  int padding_ GUARDED_BY(mu_) = 0;
  std::optional<std::size_t> stop_after_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace kivo::client::testing
